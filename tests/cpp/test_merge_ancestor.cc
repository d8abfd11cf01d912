/*
 * Table-driven tests for find_common_ancestor over manifest histories. History stores one manifest
 * per node in creation order, so a parent's CID exists before a child lists it, and maps names to
 * CIDs. The cases check the ancestor found, the error texts for disjoint histories, octopus images
 * and unstored images, and that each manifest is read at most twice. Further tests cover equal
 * inputs, the StoreError carried inside AncestorError, and a parent text that is not a digest.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "core/manifest_io.h"
#include "merge/ancestor.h"
#include "merge_test_store.h"

namespace qn {
namespace {

using test::TempStore;

// A history given as nodes in creation order, each with the names of its parents. Names that no
// node defines stand for images that were never stored.
struct Node {
  std::string name;
  std::vector<std::string> parents;
};

struct Case {
  std::string label;
  std::vector<Node> graph;
  std::string a;
  std::string b;
  // The ancestor's name, or the expected error text with {a}, {b}, {name} replaced.
  std::string ancestor;
  std::string error;
};

class History {
 public:
  explicit History(TempStore& ts) : ts_(ts) {}

  // A parent must be added before its children to get its stored CID. Otherwise cid() gives the
  // digest of its name, which is how cases describe never-stored images.
  void add(const Node& node) {
    Manifest m;
    m.agent = AgentInfo{node.name, "1", "test"};  // the name keeps every CID distinct
    for (const std::string& p : node.parents) m.parents.push_back(cid(p));
    cids_.emplace(node.name, put_manifest(ts_.store(), m));
  }

  // A name without a stored node gets the digest of its name: well formed but not stored.
  Digest cid(const std::string& name) const {
    auto it = cids_.find(name);
    return it != cids_.end() ? it->second : Digest::of(name);
  }

  // Each pass replaces the first remaining {name} with that name's CID text, and the loop ends
  // once no '{' is left.
  std::string expand(std::string text) const {
    for (size_t at; (at = text.find('{')) != std::string::npos;) {
      const size_t end = text.find('}', at);
      text.replace(at, end - at + 1, cid(text.substr(at + 1, end - at - 1)).str());
    }
    return text;
  }

 private:
  TempStore& ts_;
  // Holds the CIDs that put_manifest returned. Adding a name twice keeps the first CID, because
  // emplace does not overwrite.
  std::map<std::string, Digest> cids_;
};

// In "first parent in manifest order", P1 and P2 are both common and the expected answer follows
// the order in which the parents are listed. The octopus cases use three parents, on side A and on
// side B.
const Case kCases[] = {
    {"B child of A", {{"A", {}}, {"B", {"A"}}}, "A", "B", "A", ""},
    {"A child of B", {{"B", {}}, {"A", {"B"}}}, "A", "B", "B", ""},
    {"siblings", {{"P", {}}, {"A", {"P"}}, {"B", {"P"}}}, "A", "B", "P", ""},
    {"deeper on one side",
     {{"P", {}}, {"A", {"P"}}, {"B1", {"P"}}, {"B2", {"B1"}}, {"B", {"B2"}}},
     "A",
     "B",
     "P",
     ""},
    {"root side waits for the other",
     {{"A", {}}, {"B3", {"A"}}, {"B2", {"B3"}}, {"B", {"B2"}}},
     "A",
     "B",
     "A",
     ""},
    {"two-parent image walked",
     {{"P", {}}, {"Q", {}}, {"M", {"Q", "P"}}, {"A", {"M"}}, {"B", {"P"}}},
     "A",
     "B",
     "P",
     ""},
    // Both sides could finish in pass 2 (A on Q1, B on P2): side A visits first.
    {"side A wins a tie",
     {{"P2", {}}, {"Q1", {"P2"}}, {"P1", {"Q1"}}, {"A", {"P1", "P2"}}, {"B", {"Q1"}}},
     "A",
     "B",
     "Q1",
     ""},
    {"first parent in manifest order",
     {{"P1", {}}, {"P2", {}}, {"A", {"P1", "P2"}}, {"B", {"P2", "P1"}}},
     "A",
     "B",
     "P2",
     ""},
    {"duplicate parents", {{"P", {}}, {"A", {"P", "P"}}, {"B", {"P"}}}, "A", "B", "P", ""},
    {"disjoint histories",
     {{"R", {}}, {"A", {"R"}}, {"S", {}}, {"B", {"S"}}},
     "A",
     "B",
     "",
     "no common ancestor between {A} and {B}"},
    {"both roots", {{"A", {}}, {"B", {}}}, "A", "B", "", "no common ancestor between {A} and {B}"},
    {"octopus input beside a common ancestor",
     {{"P", {}}, {"Q", {}}, {"R", {}}, {"A", {"P", "Q", "R"}}, {"B", {"P"}}},
     "A",
     "B",
     "",
     "multi-parent (octopus) ancestor at {A}; v1 merge supports at most 2 parents"},
    {"octopus reached on side B",
     {{"P", {}}, {"Q", {}}, {"R", {}}, {"O", {"P", "Q", "R"}}, {"B", {"O"}}, {"A", {}}},
     "A",
     "B",
     "",
     "multi-parent (octopus) ancestor at {O}; v1 merge supports at most 2 parents"},
    {"input not stored",
     {{"B", {}}},
     "A",
     "B",
     "",
     "store: io: No such file or directory (os error 2)"},
    {"parent not stored",
     {{"A", {"gone"}}, {"P", {}}, {"B1", {"P"}}, {"B", {"B1"}}},
     "A",
     "B",
     "",
     "store: io: No such file or directory (os error 2)"},
};

class AncestorCases : public ::testing::TestWithParam<Case> {};

TEST_P(AncestorCases, FindsAncestorOrFails) {
  const Case& c = GetParam();
  TempStore ts;
  History h(ts);
  for (const Node& n : c.graph) h.add(n);
  // Reads made while building the history are cleared, so only the search's reads are counted.
  ts.counter().clear_gets();

  std::string outcome;
  try {
    outcome = find_common_ancestor(ts.store(), h.cid(c.a), h.cid(c.b)).str();
  } catch (const AncestorError& e) {
    outcome = std::string("error: ") + e.what();
  }
  // Success cases compare CID texts. Error cases compare the message with every {name} expanded to
  // its CID.
  const std::string expected =
      c.error.empty() ? h.cid(c.ancestor).str() : "error: " + h.expand(c.error);
  EXPECT_EQ(outcome, expected);
  // Each side reads a manifest at most once.
  for (const auto& [digest, count] : ts.counter().gets()) EXPECT_LE(count, 2) << digest;
}

// Test names may hold only letters, digits and underscores, so any other label character becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Graphs, AncestorCases, ::testing::ValuesIn(kCases), [](const auto& row) {
  std::string name;
  for (char ch : row.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Equal inputs are their own ancestor and are returned before any read, so even an unstored digest
// succeeds.
TEST(Ancestor, SameInputReturnsAtOnceWithoutReading) {
  TempStore ts;
  const Digest never_stored = Digest::of("nothing");
  EXPECT_EQ(find_common_ancestor(ts.store(), never_stored, never_stored), never_stored);
  EXPECT_EQ(ts.counter().total_gets(), 0);
}

// A missing input becomes a Store-kind AncestorError that still exposes the underlying StoreError
// and its Io kind.
TEST(Ancestor, ErrorCasesCarryWhatTheyNeed) {
  TempStore ts;
  History h(ts);
  h.add({"A", {}});
  try {
    find_common_ancestor(ts.store(), h.cid("A"), Digest::of("missing"));
    FAIL() << "no error";
  } catch (const AncestorError& e) {
    EXPECT_EQ(e.kind(), AncestorError::Kind::Store);
    ASSERT_NE(e.store_error(), nullptr);
    EXPECT_EQ(e.store_error()->kind(), StoreErrorKind::Io);
  }
}

// A parent text that is no digest never becomes a path: the store refuses it.
TEST(Ancestor, MalformedParentIsAStoreError) {
  TempStore ts;
  Manifest m;
  m.parents.push_back(Digest("sha256:../../etc"));
  const Digest a = put_manifest(ts.store(), m);
  Manifest other;
  other.agent.kind = "other";
  const Digest b = put_manifest(ts.store(), other);
  try {
    // The search passes a's parent text to the store, which rejects it as not 64 hex characters.
    // The error arrives with the "store: " prefix.
    find_common_ancestor(ts.store(), a, b);
    FAIL() << "no error";
  } catch (const AncestorError& e) {
    EXPECT_EQ(std::string(e.what()),
              "store: invalid digest: not 64 hex chars: \"sha256:../../etc\"");
  }
}

}  // namespace
}  // namespace qn
