#include "world/link_escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "core/file_io.h"
#include "core/store_error.h"
#include "core/unique_fd.h"
#include "world/entry_path.h"
#include "world/open_beneath.h"

namespace qn {
namespace {

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& id) const {
    return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
  }
};

// One name looked up in one directory.
struct NameKey {
  DirId dir;
  std::string name;
  bool operator==(const NameKey&) const = default;
};

struct NameKeyHash {
  size_t operator()(const NameKey& key) const {
    return std::hash<std::string>()(key.name) ^ (DirIdHash()(key.dir) * 0x9e3779b97f4a7c15ULL);
  }
};

// Where following names has got to: a real directory `depth` levels below the top, or, once the
// disk could not resolve a name, only a depth counted by the text.
struct Place {
  DirId dir{};
  size_t depth = 0;
  bool by_text = false;
};

// What one name in one directory is; for a link, where its target leads from its directory.
struct Found {
  enum class Kind : uint8_t { missing, dir, link, other };
  enum class Link : uint8_t { unfollowed, following, leads, loops };
  Kind kind = Kind::missing;
  DirId child{};  // Kind::dir
  Link link = Link::unfollowed;
  Place end;  // Link::leads
};

// A directory met below the top: its parent and its name there.
struct DirInfo {
  DirId parent;
  std::string name;
};

// A link target being followed, name by name.
struct Frame {
  Found* link;  // null for a created link that is no link on disk any more
  std::string target;
  size_t pos = 0;

  // The next name of the target other than "" and "."; false at its end.
  bool next(std::string_view& name) {
    while (pos <= target.size()) {
      size_t end = target.find('/', pos);
      if (end == std::string::npos) end = target.size();
      name = std::string_view(target).substr(pos, end - pos);
      pos = end + 1;
      if (!name.empty() && name != ".") return true;
    }
    return false;
  }
};

// Thread safety: none; one check on one thread.
class Resolver {
 public:
  explicit Resolver(int staging_fd) : staging_fd_(staging_fd) {
    struct stat st;
    if (::fstat(staging_fd, &st) != 0) throw StoreError::io_errno(errno);
    top_ = DirId{st.st_dev, st.st_ino};
  }

  void check(const CreatedLink& link) {
    std::vector<std::string_view> names = entry_names(link.path);
    if (names.empty()) return;  // no link is ever made at the top itself
    Place place{top_, 0, false};
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      const Found& dir = look_up(place, names[i]);
      // The restore made these directories; anything else was put there behind its back.
      if (dir.kind != Found::Kind::dir) {
        throw StoreError::io_errno(dir.kind == Found::Kind::missing ? ENOENT : ENOTDIR);
      }
      place = Place{dir.child, i + 1, false};
    }
    Found& self = look_up(place, names.back());
    Found* memo = self.kind == Found::Kind::link ? &self : nullptr;
    // Followed already, through another link: it stayed inside, or never ends.
    if (memo != nullptr && memo->link != Found::Link::unfollowed) return;
    follow(place, memo, std::string(link.target), link.target);
  }

 private:
  // Follows `target` from `place`; `shown` is the created link's target, named in a refusal.
  void follow(Place place, Found* link, std::string target, std::string_view shown) {
    std::vector<Frame> stack;
    if (link != nullptr) link->link = Found::Link::following;
    stack.push_back(Frame{link, std::move(target)});
    while (!stack.empty()) {
      std::string_view name;
      if (!stack.back().next(name)) {
        if (Found* done = stack.back().link) {
          done->link = Found::Link::leads;
          done->end = place;
        }
        stack.pop_back();
        continue;
      }
      if (name == "..") {
        if (place.depth == 0) throw_target_escapes(shown);
        --place.depth;
        if (!place.by_text) place.dir = dirs_.at(place.dir).parent;
        continue;
      }
      if (place.by_text) {
        ++place.depth;
        continue;
      }
      Found& found = look_up(place, name);
      switch (found.kind) {
        case Found::Kind::dir:
          place = Place{found.child, place.depth + 1, false};
          break;
        case Found::Kind::missing:
        case Found::Kind::other:
          // The disk stops here as well: the rest is judged by its text.
          place.by_text = true;
          ++place.depth;
          break;
        case Found::Kind::link:
          if (found.link == Found::Link::leads) {
            place = found.end;
          } else if (found.link == Found::Link::unfollowed) {
            std::string next = read_link_at(fd_of(place.dir), std::string(name));
            // The restore creates no absolute link; one found here was not made by it.
            if (!next.empty() && next.front() == '/') throw_target_escapes(shown);
            found.link = Found::Link::following;
            stack.push_back(Frame{&found, std::move(next)});
          } else {
            // Back at a link being followed: none of the links on the way ever ends.
            for (Frame& frame : stack) {
              if (frame.link != nullptr) frame.link->link = Found::Link::loops;
            }
            return;
          }
          break;
      }
    }
  }

  Found& look_up(const Place& at, std::string_view name) {
    NameKey key{at.dir, std::string(name)};
    auto it = found_.find(key);
    if (it != found_.end()) return it->second;
    Found found;
    struct stat st;
    if (::fstatat(fd_of(at.dir), key.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing, or a name too long to exist: the kernel stops here as well. Anything else
      // leaves unknown what lies behind the name.
      if (errno != ENOENT && errno != ENAMETOOLONG) throw StoreError::io_errno(errno);
    } else if (S_ISDIR(st.st_mode)) {
      found.kind = Found::Kind::dir;
      found.child = DirId{st.st_dev, st.st_ino};
      dirs_.try_emplace(found.child, DirInfo{at.dir, key.name});
    } else {
      found.kind = S_ISLNK(st.st_mode) ? Found::Kind::link : Found::Kind::other;
    }
    return found_.emplace(std::move(key), found).first->second;
  }

  // A descriptor of a directory met before, valid until the next call. Going down one level
  // opens one name; any other move opens the directory's path from the top in one lookup.
  int fd_of(DirId dir) {
    if (dir == top_) return staging_fd_;
    if (open_fd_.valid() && open_id_ == dir) return open_fd_.get();
    const DirInfo& info = dirs_.at(dir);
    UniqueFd fd;
    if (open_fd_.valid() && open_id_ == info.parent) {
      fd = UniqueFd(::openat(open_fd_.get(), info.name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
      std::vector<std::string_view> names;
      for (DirId at = dir; at != top_; at = dirs_.at(at).parent) {
        names.push_back(dirs_.at(at).name);
        if (names.size() > dirs_.size()) throw StoreError::io_errno(ELOOP);  // a bind mount cycle
      }
      std::reverse(names.begin(), names.end());
      fd = open_names_beneath(staging_fd_, names, O_PATH | O_DIRECTORY);
    }
    if (!fd.valid()) throw StoreError::io_errno(errno);
    open_fd_ = std::move(fd);
    open_id_ = dir;
    return open_fd_.get();
  }

  int staging_fd_;
  DirId top_{};
  std::unordered_map<NameKey, Found, NameKeyHash> found_;
  std::unordered_map<DirId, DirInfo, DirIdHash> dirs_;
  DirId open_id_{};
  UniqueFd open_fd_;
};

}  // namespace

void check_links_stay_inside(int staging_fd, const std::vector<CreatedLink>& links) {
  Resolver resolver(staging_fd);
  for (const CreatedLink& link : links) resolver.check(link);
}

}  // namespace qn
