// What a snapshot is built from: the caller's settings, known before the build starts, and the
// caller's values that the build reads at their own steps.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/effect_record.h"

namespace qn {

struct ImageInput {
  std::string agent_kind;
  // The directory to capture, home-expanded; its text is also the environment document's cwd.
  std::filesystem::path root;
  bool default_scrub_env = true;
  std::optional<std::vector<std::string>> scrub_env;
  // Parent CIDs as texts: they are parsed only once every layer is stored.
  std::optional<std::vector<std::string>> parents;
};

// The caller's values, read by the build at their own steps: each read comes after the stores
// of the steps before it, so a read that throws leaves exactly those blobs stored and the
// caller's errors come in step order. Each call hands on the items one at a time, in the
// caller's order, and may throw whatever the caller's reading throws.
// Thread safety: called on the build's thread only.
class ImageReads {
 public:
  virtual ~ImageReads() = default;
  // The environment variables.
  virtual void each_env_var(const std::function<void(std::string name, std::string value)>& f) = 0;
  // The chat messages.
  virtual void each_message(
      const std::function<void(std::string_view role, std::string_view content)>& f) = 0;
  // The tool calls; none when the caller gave no list.
  virtual void each_effect(const std::function<void(const EffectRecord&)>& f) = 0;
};

}  // namespace qn
