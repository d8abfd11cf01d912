#include "core/settling.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qn {
namespace {

// Settling reads at most: three rounds of a read and the one that confirms it.
constexpr int kMostReads = 6;

// A source is taken for a log once it grew at this many reads in a row, each kConfirmAfter or
// more after the one before: a save in place stops growing within a read or two.
constexpr int kLogGrowths = 2;

constexpr std::chrono::milliseconds kWatchStep{1};

// An empty file that still holds disk blocks, and changed in the last second, is most often a
// save in place between its truncation (which sets the size first, and the times once the
// blocks are freed) and the write after it. A file kept empty with blocks (preallocated, or on
// a filesystem that counts one for every file) soon shows older times.
constexpr std::chrono::seconds kRecently{1};

bool emptied_just_now(const SourceStamp& look) {
  if (look.size != 0 || look.blocks == 0) return false;
  using std::chrono::system_clock;
  system_clock::time_point changed(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(look.times[2]) + std::chrono::nanoseconds(look.times[3])));
  return system_clock::now() - changed < kRecently;
}

// The settling reads of one source, and the rules by which they settle.
class Settling {
 public:
  // The look the next read begins with. A read after a whole one begins kConfirmAfter after
  // it, so that it may confirm it; but a source found smaller is most often a save in place
  // between its truncation and its write, about to pass: it is watched, for kConfirmAfter at
  // most, and read once its size changes.
  SourceStamp next_look(BlobSource& source) const {
    SourceStamp look = source.stamp_now();
    if (!last_) return look;
    if (look.size < last_->size) {
      auto until = ReadClock::now() + kConfirmAfter;
      while (ReadClock::now() < until) {
        std::this_thread::sleep_for(kWatchStep);
        SourceStamp again = source.stamp_now();
        if (again.size != look.size) return again;
      }
      return look;
    }
    ReadClock::time_point confirm_from = last_->began + kConfirmAfter;
    if (ReadClock::now() >= confirm_from) return look;
    std::this_thread::sleep_until(confirm_from);
    return next_look(source);
  }

  // The size of the content `read` settled, if it did: its own, or for a log, the one the read
  // before it found. Throws SourceUnsettled when the reads are spent.
  std::optional<uint64_t> take(const SettlingRead& read) {
    bool grew = false;
    if (last_ && read.whole() && read.extends_copy && read.began - last_->began >= kConfirmAfter) {
      if (read.size == last_->size && read.held_still()) return read.size;
      if (last_->size > 0 && read.size > last_->size) {
        grew = true;
        if (++growths_ == kLogGrowths) return last_->size;
      }
    }
    if (!grew) growths_ = 0;
    if (read.whole()) {
      last_ = Last{read.size, read.began};
    } else {
      last_.reset();
    }
    if (++reads_ == kMostReads) throw SourceUnsettled();
    return std::nullopt;
  }

 private:
  // The last read, when it was whole.
  struct Last {
    uint64_t size;
    ReadClock::time_point began;
  };
  std::optional<Last> last_;
  int reads_ = 0;
  int growths_ = 0;
};

}  // namespace

StoredBlob settle(BlobSource& source, SettlingCopy& copy) {
  Settling settling;
  for (;;) {
    SourceStamp look = settling.next_look(source);
    if (std::optional<uint64_t> settled = settling.take(copy.read(source, look))) {
      return copy.store(*settled);
    }
  }
}

FirstReads first_reads_in_memory(BlobSource& source, const SourceStamp& look) {
  std::string bytes;
  FirstReads reads{std::nullopt, read_source_into(source, look, bytes)};
  const SourceRead& first = reads.first;
  if (first.held_still() && !emptied_just_now(first.before)) {
    reads.settled = std::move(bytes);
  } else if (first.whole() && only_grew(first.before, first.after)) {
    // A log appended to: its first bytes, read again, show whether they stayed as they were.
    if (read_into_memory(source, first.size) == bytes) reads.settled = std::move(bytes);
  }
  return reads;
}

SettlingRead MemoryCopy::read(BlobSource& source, const SourceStamp& look) {
  ReadClock::time_point began;
  SourceRead read = read_source_into(source, look, next_, &began);
  bool extends =
      next_.size() >= copy_.size() && std::equal(copy_.begin(), copy_.end(), next_.begin());
  std::swap(copy_, next_);
  return SettlingRead{read, began, extends};
}

std::string_view MemoryCopy::bytes(uint64_t size) const {
  return std::string_view(copy_).substr(0, static_cast<size_t>(size));
}

}  // namespace qn
