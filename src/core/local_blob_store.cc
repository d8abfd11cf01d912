#include "core/local_blob_store.h"

#include <unistd.h>

#include <string>

#include "core/blob_codec.h"
#include "core/file_io.h"
#include "core/store_error.h"

namespace qn {

LocalBlobStore::Location LocalBlobStore::locate(const Digest& digest) const {
  Digest::parse(digest.str());
  std::string_view hex = digest.hex();
  Location loc;
  loc.dir = root_ / "blobs" / "sha256" / std::string(hex.substr(0, 2));
  loc.file = loc.dir / (std::string(hex) + ".zst");
  return loc;
}

std::filesystem::path LocalBlobStore::blob_path(const Digest& digest) {
  Location loc = locate(digest);
  create_dir_all(loc.dir);
  return loc.file;
}

Digest LocalBlobStore::put(std::string_view bytes) {
  Digest d = Digest::of(bytes);
  Location loc = locate(d);
  // Known content costs one hash and one stat: when the file exists so does its directory.
  if (path_exists(loc.file)) return d;
  bool made_dir = create_dir_all(loc.dir);

  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(counter_mutex_);
    n = ++counter_;
  }
  std::filesystem::path tmp = loc.dir / (std::string(d.hex()) + ".tmp." +
                                         std::to_string(::getpid()) + "." + std::to_string(n));
  std::string encoded = encode_blob(bytes);
  write_file(tmp, encoded, Sync::yes);
  try {
    rename_path(tmp, loc.file);
  } catch (const StoreError&) {
    ::unlink(tmp.c_str());
    throw;
  }
  // The rename is durable only once the directory holding it is; a fan-out directory made just
  // now must itself be recorded in its parent.
  sync_dir(loc.dir);
  if (made_dir) sync_dir(loc.dir.parent_path());
  return d;
}

std::string LocalBlobStore::get(const Digest& digest) {
  Location loc = locate(digest);
  std::string file;
  try {
    file = read_file(loc.file);
  } catch (const StoreError&) {
    // A read makes the fan-out directory like every blob_path call does; when the file was
    // found the directory already existed, so only a failed read needs to make it.
    create_dir_all(loc.dir);
    throw;
  }
  std::string decoded = decode_blob(file);
  Digest actual = Digest::of(decoded);
  if (actual.str() != digest.str()) {
    throw StoreError::integrity("blob " + digest.str() + " on disk hashes to " + actual.str());
  }
  return decoded;
}

bool LocalBlobStore::has(const Digest& digest) {
  Location loc = locate(digest);
  if (path_exists(loc.file)) return true;
  create_dir_all(loc.dir);
  return path_exists(loc.file);
}

uint64_t LocalBlobStore::physical_bytes() { return dir_size(root_ / "blobs"); }

}  // namespace qn
