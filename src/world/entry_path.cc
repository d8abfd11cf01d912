/*
 * Splits slash-separated texts into names and refuses entry paths and link targets that could
 * reach outside the restored tree, throwing integrity errors.
 */
#include "world/entry_path.h"

#include <string>

#include "core/store_error.h"

namespace qn {

std::vector<std::string_view> path_names(std::string_view p) {
  std::vector<std::string_view> names;
  size_t start = 0;
  // The <= lets the loop take the part after the last slash, so "a/b" yields both names; a
  // trailing slash gives an empty part, which is dropped.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view name = p.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

std::vector<std::string_view> entry_names(std::string_view p) {
  if (!p.empty() && p.front() == '/') {
    throw StoreError::integrity("fs.tree entry has absolute path " + std::string(p) +
                                " \u2014 refusing");
  }
  std::vector<std::string_view> names = path_names(p);
  for (std::string_view name : names) {
    if (name == "..") {
      throw StoreError::integrity("fs.tree entry path " + std::string(p) +
                                  " contains `..` \u2014 refusing");
    }
  }
  return names;
}

void throw_target_escapes(std::string_view target) {
  throw StoreError::integrity("symlink target " + std::string(target) +
                              " escapes restore root \u2014 refusing");
}

// Depth counts the directories below the top: from depth 1, "../x" falls to 0 and climbs back to
// 1, but "../../x" meets its second ".." at 0 and is refused.
void check_symlink_target(size_t depth, std::string_view target) {
  for (std::string_view name : path_names(target)) {
    if (name != "..") {
      ++depth;
    } else if (depth == 0) {
      throw_target_escapes(target);
    } else {
      --depth;
    }
  }
}

}  // namespace qn
