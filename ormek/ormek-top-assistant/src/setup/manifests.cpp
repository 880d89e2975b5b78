// The AI and skills manifests' records, decoded by their descriptors, the AI manifest's
// checks, and the version numbers the setup compares.
#include <cctype>
#include <string>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/skills_manifest.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_top::ai_setup {

// Turns JSON text into the setup's and the skill loader's records, and pulls the numbers out of
// version text. Each record has a descriptor that ties its members to JSON keys, and the decode
// functions hand the text to the codec, which works from those descriptors. A decode yields either
// the record or the codec's message as a string. Decoding does not judge an AiManifest's values:
// check_ai_manifest does, on a record already decoded. Nothing here keeps state between calls.
constexpr auto vesk_codec_describe(vesk_codec::Tag<Installer>) {
  using namespace vesk_codec;
  return record<Installer>("Installer",                                //
                           field<&Installer::url, Text>("url"),        //
                           field<&Installer::sha256, Text>("sha256"),  //
                           field<&Installer::size_bytes, U64>("size_bytes"),
                           field<&Installer::args, List<Text>>("args", Presence::Defaulted));
}
// The build stops here when the described field count is not four, so the descriptor and this
// number change together.
static_assert(vesk_codec::field_count<Installer>() == 4);

// default_model is the one field not marked Defaulted, and check_ai_manifest also refuses it when
// it is blank.
constexpr auto vesk_codec_describe(vesk_codec::Tag<AiManifest>) {
  using namespace vesk_codec;
  return record<AiManifest>("AiManifest",
                            field<&AiManifest::ollama_version, Text>("ollama_version", Presence::Defaulted),
                            field<&AiManifest::default_model, Text>("default_model"),
                            field<&AiManifest::fallback_model, Optional<Text>>("fallback_model", Presence::Defaulted),
                            field<&AiManifest::small_model, Optional<Text>>("small_model", Presence::Defaulted),
                            field<&AiManifest::models, List<Text>>("models", Presence::Defaulted),
                            field<&AiManifest::installers, MapOf<Text, Nested>>("installers", Presence::Defaulted));
}
static_assert(vesk_codec::field_count<AiManifest>() == 6);

namespace {

// Reduces the codec's error to its message, so callers deal with a plain string.
template <class T>
vesk_core::Result<T, std::string> decode(std::string_view json) {
  auto r = vesk_codec::from_json<T>(json);
  if (!r) return vesk_core::Err(r.error().message);
  return std::move(r).value();
}

// Takes hex digits of either case. The length is tested first, so the loop sees exactly 64
// characters.
bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Empty text counts as blank, since the loop finds nothing to refuse. The cast matters: isspace is
// undefined for a negative char.
bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

vesk_core::Result<AiManifest, std::string> decode_ai_manifest(std::string_view json) {
  return decode<AiManifest>(json);
}
vesk_core::Result<Installer, std::string> decode_installer(std::string_view json) { return decode<Installer>(json); }

// Stops at the first problem and names the file and, for an installer, its key. A manifest without
// installers passes as long as default_model is not blank.
vesk_core::Result<void, std::string> check_ai_manifest(const AiManifest& m, std::string_view file_name) {
  const std::string f(file_name);
  if (blank(m.default_model)) return vesk_core::Err(f + ": default_model is empty");
  for (const auto& [key, inst] : m.installers) {
    if (!hex64(inst.sha256)) return vesk_core::Err(f + ": installer " + key + " has a malformed sha256");
    if (inst.size_bytes == 0) return vesk_core::Err(f + ": installer " + key + " has size 0");
    if (!inst.url.starts_with("https://")) return vesk_core::Err(f + ": installer " + key + " url is not https");
  }
  return {};
}

// Each run of digits becomes one number and everything else only separates: "v1.12-rc4" gives {1,
// 12, 4}, and text without digits gives an empty list.
std::vector<uint64_t> version_numbers(std::string_view text) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    uint64_t v = 0;
    bool fits = true;
    // Runs to the end of the digits even after an overflow; stopping early would read the rest of
    // the run as a number of its own.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      const uint64_t d = static_cast<uint64_t>(text[i] - '0');
      // Tested before the multiplication, which would wrap silently. For 18446744073709551616 the
      // last digit is 6, the limit is 1844674407370955160 and v is one above it, so the run does
      // not fit.
      if (v > (UINT64_MAX - d) / 10) fits = false;
      if (fits) v = v * 10 + d;
    }
    // A run that does not fit is left out whole, so the numbers after it move up one place.
    if (fits) out.push_back(v);
  }
  return out;
}

}  // namespace ormek_top::ai_setup

namespace ormek_top::skills {

constexpr auto vesk_codec_describe(vesk_codec::Tag<SkillEntry>) {
  using namespace vesk_codec;
  return record<SkillEntry>("SkillEntry", field<&SkillEntry::name, Text>("name"),
                            field<&SkillEntry::version, Text>("version", Presence::Defaulted),
                            field<&SkillEntry::description, Text>("description", Presence::Defaulted),
                            field<&SkillEntry::blake3_hex, Text>("blake3_hex"),
                            field<&SkillEntry::skill_md, Text>("skill_md"),
                            field<&SkillEntry::audience, Text>("audience", Presence::Defaulted));
}
static_assert(vesk_codec::field_count<SkillEntry>() == 6);

constexpr auto vesk_codec_describe(vesk_codec::Tag<SkillsManifest>) {
  using namespace vesk_codec;
  return record<SkillsManifest>("SkillsManifest",
                                field<&SkillsManifest::skills, List<Nested>>("skills", Presence::Defaulted));
}

// On failure only the codec's message comes back; it is not prefixed with a file name.
vesk_core::Result<SkillsManifest, std::string> decode_skills_manifest(std::string_view json) {
  auto r = vesk_codec::from_json<SkillsManifest>(json);
  if (!r) return vesk_core::Err(r.error().message);
  return std::move(r).value();
}

vesk_core::Result<SkillEntry, std::string> decode_skill_entry(std::string_view json) {
  auto r = vesk_codec::from_json<SkillEntry>(json);
  if (!r) return vesk_core::Err(r.error().message);
  return std::move(r).value();
}

}  // namespace ormek_top::skills
