/*
 * Merges the trace layer: traces are blobs of line-delimited JSON objects with "role" and
 * "content". merge_trace reads A, B and the ancestor, keeps A's messages, and appends one "system"
 * message. That message is kMergedFromSibling followed by the summariser's text on how B moved
 * past the ancestor. B's own messages are not copied. The merged list is written back in the same
 * line format and stored.
 */
#include "merge/trace.h"

#include <algorithm>

#include "core/json/reader.h"
#include "core/json/stored_document.h"
#include "core/json/writer.h"
#include "core/store_error.h"

namespace qn {
namespace {

TraceMessage read_message(json::Reader& r) {
  static constexpr auto kMessage =
      json::record("TraceMessage", json::field("role"), json::field("content"));
  TraceMessage m;
  // Field index 0 is "role" and index 1 is "content".
  r.read_record(kMessage, [&](size_t i) { r.read_string(i == 0 ? m.role : m.content); });
  return m;
}

bool same_message(const TraceMessage& x, const TraceMessage& y) {
  return x.role == y.role && x.content == y.content;
}

// The largest length <= limit that does not end inside a UTF-8 character.
size_t boundary_at_or_below(std::string_view text, uint64_t limit) {
  if (limit >= text.size()) return text.size();
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return limit;
}

}  // namespace

std::vector<TraceMessage> read_trace(BlobStore& store, const Digest& trace) {
  const std::string bytes = store.get(trace);
  std::vector<TraceMessage> messages;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // npos is larger than any size, so a last line without a feed ends at the end of the bytes.
    const size_t end = std::min(rest.find('\n'), rest.size());
    // Each line is its own document, so an error's position counts within the line.
    if (end > 0) {
      messages.push_back(json::read_stored(
          [&] { return json::read_document(rest.substr(0, end), read_message); }));
    }
    // The min keeps the final line, which has no feed, from stepping past the end. Empty lines are
    // skipped above.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return messages;
}

std::string write_trace(std::span<const TraceMessage> messages) {
  size_t size = 0;
  // Adds 32 bytes per message for keys, quotes and escapes; this is only an estimate.
  for (const TraceMessage& m : messages) size += m.role.size() + m.content.size() + 32;
  std::string out;
  out.reserve(size);
  for (const TraceMessage& m : messages) {
    json::Writer w(out);
    w.begin_object();
    w.key("role").string(m.role);
    w.key("content").string(m.content);
    w.end_object();
    // Every message, the last included, ends with a feed; read_trace accepts this and skips the
    // empty tail.
    out.push_back('\n');
  }
  return out;
}

std::string DefaultTraceSummarizer::summarize_divergence(std::span<const TraceMessage> sibling,
                                                         std::span<const TraceMessage> ancestor,
                                                         uint64_t limit) {
  const size_t shorter = std::min(sibling.size(), ancestor.size());
  size_t common = 0;
  while (common < shorter && same_message(sibling[common], ancestor[common])) ++common;
  // Takes at most the last four messages, and only those past the prefix shared with the ancestor.
  // With 6 messages and 3 shared, common is 3 and size minus 4 is 2, so messages 3 to 5 are shown.
  const size_t first = std::max(common, sibling.size() < 4 ? size_t{0} : sibling.size() - 4);

  std::string text;
  for (size_t i = first; i < sibling.size(); ++i) {
    if (i > first) text += " / ";
    text += '[';
    text += sibling[i].role;
    text += "] ";
    text += sibling[i].content;
  }
  // Cut to at most limit bytes without splitting a character. A limit of 0, or a sibling with
  // nothing new, leaves the text empty and returns the placeholder text below.
  text.resize(boundary_at_or_below(text, limit));
  if (text.empty()) return "(no divergence)";
  return text;
}

TraceMergeResult merge_trace(BlobStore& store, const Digest& a_trace, const Digest& b_trace,
                             const Digest& ancestor_trace, TraceSummarizer& summarizer) {
  std::vector<TraceMessage> merged = read_trace(store, a_trace);
  const std::vector<TraceMessage> sibling = read_trace(store, b_trace);
  const std::vector<TraceMessage> ancestor = read_trace(store, ancestor_trace);

  TraceMergeResult result;
  result.text = std::string(kMergedFromSibling) +
                summarizer.summarize_divergence(sibling, ancestor, kTraceSummaryLimit);
  // A rough estimate of four bytes per token, rounded down: 103 bytes give 25.
  result.approx_tokens = static_cast<uint32_t>(result.text.size() / 4);
  merged.push_back(TraceMessage{"system", result.text});
  result.cid = store.put(write_trace(merged));
  return result;
}

}  // namespace qn
