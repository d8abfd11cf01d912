// Template bodies of reader.h; include reader.h instead.
#pragma once

namespace qn::json {

template <class F>
void Reader::read_seq(F&& element) {
  open('[', "a sequence");
  bool first = true;
  try {
    while (next_element(first)) element();
  } catch (Error& e) {
    // An unpositioned error from an element, such as a caller's custom check, is placed after the
    // closing bracket, and then the same object is rethrown.
    position_after_seq(e);
    throw;
  }
  close_seq();
}

template <class F>
void Reader::read_map(F&& entry) {
  open('{', "a map");
  bool first = true;
  try {
    while (next_key(first)) {
      std::string key(read_key());
      colon();
      entry(std::move(key));
    }
  } catch (Error& e) {
    position_after_map(e);
    throw;
  }
  close_map();
}

template <std::size_t N, class F>
void Reader::read_record(const Record<N>& rec, F&& field) {
  static_assert(N <= 64, "field presence is tracked in one 64-bit mask");
  const RecordView view = rec.view();
  // Object form: undeclared keys are skipped without being built, and each declared field's bit in
  // seen marks it present.
  if (open_record(view) == '{') {
    uint64_t seen = 0;
    bool first = true;
    try {
      while (next_key(first)) {
        const std::size_t i = find_field(view, read_key());
        if (i == N) {
          colon();
          skip_value();
          continue;
        }
        // The bit is tested before field(i) runs, so a repeated key fails before its second value
        // is read.
        if (seen & (uint64_t{1} << i)) duplicate_field(view.fields[i].name);
        seen |= uint64_t{1} << i;
        colon();
        field(i);
      }
      check_missing(view, seen);
    } catch (Error& e) {
      position_after_map(e);
      throw;
    }
    close_map();
    return;
  }
  bool first = true;
  std::size_t count = 0;
  try {
    for (std::size_t i = 0; i < N; ++i) {
      if (!next_element(first)) {
        // A short array ends early: [1,2] for required fields a, b, c fails with invalid length 2,
        // while a missing defaulted field is skipped.
        if (view.fields[i].required) invalid_length(view, i);
        continue;
      }
      ++count;
      field(i);
    }
  } catch (Error& e) {
    position_after_seq(e);
    throw;
  }
  // Elements beyond N are refused here: a positioned reader fails at the first surplus one, and a
  // replayed one counts them.
  close_record_array(count, first);
}

template <class F>
void Reader::read_tagged(std::string_view tag, std::span<const std::string_view> kinds,
                         std::string_view expecting, F&& payload) {
  const TaggedScan scan = scan_tagged(tag, kinds, expecting);
  Reader content(*this, scan);
  payload(scan.kind, content);
}

template <class F>
auto read_document(std::string_view bytes, F&& read) -> std::invoke_result_t<F&, Reader&> {
  Reader r(bytes);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Reader&>>) {
      read(r);
      r.finish();
    } else {
      auto value = read(r);
      r.finish();
      return value;
    }
  } catch (Error& e) {
    // Errors raised outside any record, including those from finish(), take the reader's current
    // position.
    r.locate(e);
    throw;
  }
}

}  // namespace qn::json
