// The trace layer of a merge: all of A's messages, then one "system" message summarising how B's
// chat diverged from the ancestor's. B's messages reach the merged trace only through that summary.
//
// Thread safety: runs on the calling thread and shares nothing but the blob store and the
// summariser, whose own rules apply.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/blob_store.h"
#include "core/digest.h"

namespace qn {

struct TraceMessage {
  std::string role;
  std::string content;
  friend bool operator==(const TraceMessage&, const TraceMessage&) = default;
};

// Every line of a trace blob that is not empty is one message, an object (keys in any order,
// others ignored) or a two-text array. Throws StoreError: the get's error unchanged, or the
// manifest case for the first line that does not read (its position counts within that line).
std::vector<TraceMessage> read_trace(BlobStore& store, const Digest& trace);

// One {"role":..,"content":..} line per message, each ending in a line feed.
std::string write_trace(std::span<const TraceMessage> messages);

// Says how a sibling's chat diverged from the ancestor's, in at most `limit` bytes.
class TraceSummarizer {
 public:
  virtual ~TraceSummarizer() = default;
  // May throw StoreError, which ends the merge unchanged.
  virtual std::string summarize_divergence(std::span<const TraceMessage> sibling,
                                           std::span<const TraceMessage> ancestor,
                                           uint64_t limit) = 0;
};

// The last four messages after the common prefix, "[role] content" joined by " / ", cut to the
// limit on a character boundary; "(no divergence)" when that leaves nothing. Keeps no state and
// never throws, so one instance may serve any number of merges at once.
class DefaultTraceSummarizer final : public TraceSummarizer {
 public:
  std::string summarize_divergence(std::span<const TraceMessage> sibling,
                                   std::span<const TraceMessage> ancestor, uint64_t limit) override;
};

inline constexpr uint64_t kTraceSummaryLimit = 1024;
inline constexpr std::string_view kMergedFromSibling = "[merged from sibling] ";

struct TraceMergeResult {
  Digest cid{std::string()};
  // kMergedFromSibling followed by the summary; also the appended message's content.
  std::string text;
  // text.size() / 4, rounded down.
  uint32_t approx_tokens = 0;
};

// Reads A's, B's and the ancestor's traces (in that order), asks `summarizer` about B, appends
// the system message to A's messages and stores the merged trace. Throws StoreError from a read,
// the summariser or the put; nothing is stored before the put.
TraceMergeResult merge_trace(BlobStore& store, const Digest& a_trace, const Digest& b_trace,
                             const Digest& ancestor_trace, TraceSummarizer& summarizer);

}  // namespace qn
