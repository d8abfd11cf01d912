#include "core/manifest_io.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "core/file_io.h"
#include "core/json/stored_document.h"
#include "core/process_id.h"
#include "core/store_error.h"

namespace qn {
namespace {

// Distinguishes the temporary copies of concurrent puts within one process; the process id
// distinguishes processes.
std::atomic<uint64_t> temp_counter{0};

}  // namespace

Digest put_manifest(const QnStore& store, const Manifest& m) {
  const std::string bytes = manifest_to_json(m);
  Digest cid = store.cas->put(bytes);
  const std::filesystem::path images = store.root / "images";
  const std::string name = std::string(cid.hex()) + ".json";
  const std::filesystem::path copy = images / name;
  // Whatever already stands under the name counts as the copy; nothing reads it.
  if (path_exists(copy)) return cid;
  // Written aside and renamed, so that a crash or a full disk never leaves a copy whose bytes
  // don't hash to its name.
  const std::filesystem::path tmp =
      images / ("." + name + ".tmp." + std::to_string(process_id()) + "." +
                std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed)));
  try {
    write_file(tmp, bytes, Sync::no);
    rename_path(tmp, copy);
  } catch (const StoreError&) {
    ::unlink(tmp.c_str());
    throw;
  }
  return cid;
}

Manifest read_manifest(const QnStore& store, const Digest& cid) {
  const std::string bytes = store.cas->get(cid);
  return json::read_stored([&] { return parse_manifest(bytes); });
}

}  // namespace qn
