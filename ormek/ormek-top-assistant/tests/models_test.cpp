// The assistant's model module: sizes, fit, the ladder pick, the GPU tool's output, the
// capability cache and its probe, and the model list. Sizes are checked against numbers
// computed independently (IEEE doubles in Python, no contraction).
#include "ormek_top_assistant/models.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "wiring/join.hpp"
#include "stand_in.hpp"
#include "runtime/models_detail.hpp"

namespace vm = ormek_top::vesk_moe;
namespace vd = ormek_top::vesk_moe::detail;
using ormek_top::testing::ScopedEnv;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;
using vm::Caps;
using vm::Fit;
using vm::Hardware;
using vm::kGiB;

namespace {

// Restores the module's seams when a test that replaced them ends.
class SeamsGuard {
 public:
  // The seams are copied here, so the guard must be created before the test installs its own.
  SeamsGuard() : saved_(vd::model_seams()) {}
  ~SeamsGuard() { vd::set_model_seams(saved_); }

 private:
  vd::ModelSeams saved_;
};

Hardware gpu(uint64_t vram, std::string name, std::optional<uint64_t> ram = std::nullopt) {
  return Hardware{vram, ram, std::move(name)};
}
Hardware cpu_only(std::optional<uint64_t> ram) { return Hardware{std::nullopt, ram, std::nullopt}; }

// Copies the built-in ladder into strings, the form the pick functions take and the tests extend.
std::vector<std::string> ladder() { return {vm::kModelLadder.begin(), vm::kModelLadder.end()}; }

// Waits (generously) until the cached capabilities of `model` are no longer Checking.
Caps settled_caps(const std::string& model) {
  // At most 6000 waits of 10 ms, about a minute. The first call to model_caps may itself start the
  // probe that the loop then waits for.
  for (int i = 0; i < 6000; ++i) {
    Caps c = vm::model_caps(model);
    if (c.kind != Caps::Kind::Checking) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Giving up returns Checking, so a caller that expects a settled value fails instead of hanging.
  return Caps::checking();
}

// Waits until no capability probe for `model` is out, then drops its entry. A probe that the
// code under test started runs on its own thread through the seams installed then, which may
// reach the test's stand-in server: the test must not end before it has answered.
void drain_probe(const std::string& model) {
  // Dropping the entry first matters: a stored answer would make settled_caps return at once while
  // a probe is still out. Forgetting leaves the probe's in-flight mark, so the next lookup reads
  // Checking until that probe stores its answer.
  vm::forget_caps(model);
  (void)settled_caps(model);  // the one out, or one started now with the seams still in place
  vm::forget_caps(model);
}

}  // namespace

TEST(ModelSize, TagParameterCounts) {
  struct Case {
    const char* tag;
    std::optional<double> want;
  };
  // The count must be the whole number in front of the first b after the last colon: "a:b:3b"
  // gives 3 and "x:7bit" gives 7, while "8x7b" and "1.2.3b" give nothing. A b before the colon, as
  // in "qwythos-9b:vesk", does not count.
  const Case cases[] = {
      {"qwen3:1.7b", 1.7},  {"gpt-oss:120b", 120},
      {"qwen3:8B", 8},      {"x:0.6B", 0.6},
      {"x:7bit", 7},        {"a:b:3b", 3},
      {"x:.5b", 0.5},       {"x:1.b", 1},
      {"x:b", {}},          {"x:1.2.3b", {}},
      {"mixtral:8x7b", {}}, {"qwythos-9b:vesk", {}},
      {"llama3", {}},       {"x:", {}},
      {"x:8", {}},          {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(vm::tag_params_b(c.tag), c.want) << c.tag;
  // A count too long for a double is an infinite one, and its size the largest byte count.
  std::string huge = "x:" + std::string(400, '9') + "b";
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(vm::tag_params_b(huge));
  EXPECT_TRUE(std::isinf(*vm::tag_params_b(huge)));
  EXPECT_EQ(vm::approx_model_bytes(huge), UINT64_MAX);
  // A count too small for a double becomes zero but is still a value, unlike the absent result of
  // a tag without a count.
  EXPECT_EQ(vm::tag_params_b("x:0." + std::string(400, '0') + "1b"), 0.0);
}

TEST(ModelSize, ApproximateBytes) {
  // The reference is passed in, so the expected sizes do not depend on which upload the build
  // names.
  const std::string ref = "hf.co/Someone/Qwythos-9B-GGUF:Q4_K_M";
  struct Case {
    const char* name;
    std::optional<uint64_t> want;
  };
  // The qwen and x rows follow 1 GiB plus 0.65 GiB for each billion parameters, cut to whole
  // bytes: qwen3:8b is 6.2 GiB, or 6,657,199,308 bytes. The gpt-oss and qwythos rows and the
  // reference lie off that line. Spaces around a name and its letter case make no difference.
  const Case cases[] = {
      {"  GPT-OSS:120B ", 66'464'618'905ull},
      {"qwythos-9b:vesk", 6'700'148'981ull},
      {" HF.CO/someone/qwythos-9b-gguf:q4_k_m", 6'850'472'837ull},
      {"qwen3.8:27b", 19'917'910'835ull},
      {"qwen3.5:9b", 7'355'131'494ull},
      {"qwen3:8b", 6'657'199'308ull},
      {"qwen3:4b", 3'865'470'566ull},
      {"qwen3:1.7b", 2'260'226'539ull},
      {"x:0.6b", 1'492'501'135ull},
      {"llama3:latest", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::approx_model_bytes_with(c.name, ref), c.want) << c.name;
  // No reference set in the build: an empty name is still of unknown size.
  EXPECT_EQ(vd::approx_model_bytes_with("", ""), std::nullopt);
}

TEST(ModelFit, Verdicts) {
  const uint64_t g = kGiB;
  struct Case {
    const char* what;
    std::optional<uint64_t> need;
    Hardware hw;
    // Free memory as measured now. When given it replaces the machine's RAM in the verdict: 7 GiB
    // free is too little for a 6.2 GiB model although the machine has 64, and 9 GiB free is enough
    // although it has 1.
    std::optional<uint64_t> memory;
    Fit want;
  };
  // The card alone is compared with the bare need, but running in memory asks for headroom: a need
  // of 10 GiB passes at 12 GiB and fails one byte below. Card and memory add up for this, so 4 + 8
  // GiB also passes. In the last row a plain 64-bit sum of card and memory would wrap to just
  // below the need and turn the verdict into TooBig.
  const Case cases[] = {
      {"card of 8 GiB", 5 * g, gpu(8 * g, "RTX 3070"), std::nullopt, Fit::Gpu},
      {"card exactly the need", 5 * g, gpu(5 * g, "X"), std::nullopt, Fit::Gpu},
      {"card one byte short, no memory figure", 5 * g, gpu(5 * g - 1, "X"), std::nullopt, Fit::Unknown},
      {"Apple's memory is not a card's", 5 * g, gpu(16 * g, "Apple M2", 16 * g), std::nullopt, Fit::Cpu},
      {"a name of four letters is no Apple", 5 * g, gpu(8 * g, "Appl"), std::nullopt, Fit::Gpu},
      {"headroom exactly met", 10 * g, cpu_only(12 * g), std::nullopt, Fit::Cpu},
      {"headroom one byte short", 10 * g, cpu_only(12 * g - 1), std::nullopt, Fit::TooBig},
      {"11.9 GiB", 10 * g, cpu_only(uint64_t(11.9 * double(g))), std::nullopt, Fit::TooBig},
      {"card and memory together", 10 * g, gpu(4 * g, "X", 8 * g), std::nullopt, Fit::Cpu},
      {"free memory overrides", 6'657'199'308ull, cpu_only(64 * g), 7 * g, Fit::TooBig},
      {"free memory enough", 6'657'199'308ull, cpu_only(1 * g), 9 * g, Fit::Cpu},
      {"no memory figure at all", 5 * g, cpu_only(std::nullopt), std::nullopt, Fit::Unknown},
      {"need unknown", std::nullopt, gpu(80 * g, "H100", 512 * g), std::nullopt, Fit::Unknown},
      {"sums saturate", UINT64_MAX, gpu(UINT64_MAX - 1, "X", UINT64_MAX), std::nullopt, Fit::Cpu},
  };
  for (const Case& c : cases) EXPECT_EQ(vm::model_fit(c.need, c.hw, c.memory), c.want) << c.what;
  EXPECT_EQ(vm::fit_verdict_text(Fit::Gpu), "fits your GPU");
  EXPECT_EQ(vm::fit_verdict_text(Fit::Cpu), "fits in memory, slow on CPU");
  EXPECT_EQ(vm::fit_verdict_text(Fit::TooBig), "too big here right now");
  EXPECT_EQ(vm::fit_verdict_text(Fit::Unknown), "cannot tell if it fits");
}

TEST(ModelTexts, MachineLines) {
  EXPECT_EQ(vm::describe_hardware(cpu_only(std::nullopt)), "no GPU detected (CPU inference), RAM unknown");
  // A GPU name without a VRAM figure counts as no GPU, so the name is left out of the text.
  EXPECT_EQ(vm::describe_hardware(Hardware{std::nullopt, 16 * kGiB, "RTX 4090"}),
            "no GPU detected (CPU inference), 16 GB RAM");
  // 24576 MiB shifted left by 20 bits is the same amount in bytes, 24 GiB.
  EXPECT_EQ(vm::describe_hardware(gpu(24576ull << 20, "NVIDIA GeForce RTX 4090", 64 * kGiB)),
            "NVIDIA GeForce RTX 4090, 24 GB VRAM, 64 GB RAM");
  // Rounded, not cut: 9.6 GiB free is 10 GB.
  EXPECT_EQ(vm::machine_text(cpu_only(32 * kGiB), uint64_t(9.6 * double(kGiB))),
            "no GPU detected (CPU inference), 32 GB RAM, 10 GB free right now");
  // Without a free-memory figure the last part is dropped and not written as unknown.
  EXPECT_EQ(vm::machine_text(cpu_only(32 * kGiB), std::nullopt), "no GPU detected (CPU inference), 32 GB RAM");
}

TEST(ModelTexts, TooBigAndDownloadQuestions) {
  // 19,917,910,835 bytes are 18.55 GiB, shown as 19. The test compares the whole text, so any
  // change of wording must be made here too.
  EXPECT_EQ(vm::model_too_big_text("qwen3.8:27b", 19'917'910'835ull, cpu_only(16 * kGiB), 3 * kGiB),
            "`qwen3.8:27b` does not fit here right now: it needs about 19 GB of memory (no GPU detected (CPU "
            "inference), 16 GB RAM, 3 GB free right now).\nLoading it anyway could push other programs on this "
            "machine out of memory, so nothing was downloaded or started.\nClose other programs and try again, or "
            "type `model` to see what fits. To skip this check, start ormek-top with ORMEK_AI_MODEL=qwen3.8:27b.");
  // Download and memory are separate figures: for a need of 1.4 GiB the memory rounds to 1 and the
  // smaller download to 0.
  EXPECT_EQ(vm::model_download_question("x:1b", uint64_t(1.4 * double(kGiB)), Fit::Gpu),
            "`x:1b` is not on this machine yet. It is a ~0 GB download and needs ~1 GB of memory to run. It fits "
            "your GPU.\nType yes to download it. Anything else cancels.");
  EXPECT_EQ(vm::model_download_question("llama3", std::nullopt, Fit::Unknown),
            "`llama3` is not on this machine yet. I cannot tell its size from the name. I cannot measure whether it "
            "fits here.\nType yes to download it. Anything else cancels.");
  // TooBig gets the same sentence as Unknown here; the question has no wording of its own for it.
  EXPECT_NE(vm::model_download_question("x:8b", 6 * kGiB, Fit::TooBig).find("I cannot measure whether it fits here."),
            std::string::npos);
  EXPECT_NE(vm::model_download_question("x:8b", 6 * kGiB, Fit::Cpu)
                .find(" It fits in memory, but whatever is not on a GPU runs on the CPU, which is slow for a model "
                      "this size.\nType yes"),
            std::string::npos);
  // The name is given in capitals but the text must show the tag in lower case. Searching
  // backwards from position 0 makes this a test of the beginning, and the upload's name comes from
  // the build, so it is not spelled out.
  std::string community = vm::model_download_question("QWYTHOS-9B:vesk", 6'700'148'981ull, Fit::Gpu);
  EXPECT_EQ(community.rfind("`qwythos-9b:vesk` (mythos) is not on this machine yet. ormek-top downloads the community "
                            "upload " +
                                std::string(vm::community_upload_ref()) + " (~5.4 GB)",
                            0),
            0u);
  EXPECT_NE(community.find("(~5.2 GB after) and ~6 GB of memory to run. It fits your GPU.\nIt is a Qwen 3.5 9B "
                           "fine-tune with its refusals removed (\"abliterated\"); it is not ChatGPT or Claude.\nType "
                           "yes to download it. Anything else cancels."),
            std::string::npos);
  // An unknown size becomes words inside the sentence, so the rest of the community text stays as
  // it is.
  EXPECT_NE(vm::model_download_question("qwythos-9b:vesk", std::nullopt, Fit::Unknown).find("~a few GB of memory"),
            std::string::npos);
}

TEST(ModelLadder, Picks) {
  const uint64_t g = kGiB;
  // The fields are the explicit choice, the number of CPU cores and whether this is a phone.
  // Passing them in keeps the picks independent of the machine that runs the test.
  const vd::PickInputs eight{std::nullopt, 8, false};
  const vd::PickInputs four{std::nullopt, 4, false};
  const vd::PickInputs phone{std::nullopt, 8, true};
  // Also marked as a phone, to show that the explicit choice outranks the phone rule.
  const vd::PickInputs chosen{
      std::pair<std::string, std::string>{"qwen3:4b", "ORMEK_AI_MODEL=qwen3:4b (your explicit choice)"}, 8, true};
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    Hardware hw;
    vd::PickInputs in;
    std::string model, reason;
  };
  // The rows fix the order of the rules. An explicit choice wins even over an empty list; an empty
  // list gives the built-in default, also on a phone; a phone gets a small model even with an 80
  // GiB card. After that a GPU is judged by its VRAM alone, and only without one do cores and RAM
  // count. With 16 GiB, 8 cores take qwen3:8b but 4 cores take qwen3:4b.
  const Case cases[] = {
      {"empty list",
       {},
       gpu(24 * g, "X"),
       eight,
       "qwen3:8b",
       "qwen3:8b (the manifest names no models; built-in default)"},
      {"empty list on a phone",
       {},
       cpu_only(4 * g),
       phone,
       "qwen3:8b",
       "qwen3:8b (the manifest names no models; built-in default)"},
      {"explicit choice, empty list",
       {},
       gpu(80 * g, "X"),
       chosen,
       "qwen3:4b",
       "ORMEK_AI_MODEL=qwen3:4b (your explicit choice)"},
      {"8 GiB of VRAM", ladder(), gpu(8 * g, "RTX 3070"), eight, "qwen3.5:9b",
       "qwen3.5:9b — 8 GB VRAM fits it (~6.8 GB needed)"},
      {"24 GiB of VRAM", ladder(), gpu(24 * g, "RTX 4090"), eight, "qwen3.8:27b",
       "qwen3.8:27b — 24 GB VRAM fits it (~18.5 GB needed)"},
      {"no GPU, 16 GiB, 8 cores", ladder(), cpu_only(16 * g), eight, "qwen3:8b",
       "qwen3:8b — no GPU, but 8 cores and 16 GB RAM run it on CPU (~6.2 GB needed)"},
      {"no GPU, 16 GiB, 4 cores", ladder(), cpu_only(16 * g), four, "qwen3:4b",
       "qwen3:4b — no GPU, but 4 cores and 16 GB RAM run it on CPU (~3.6 GB needed)"},
      // qwen3:8b needs 16,642,998,270 bytes (2.5 × its size, halved in whole bytes).
      {"memory one byte short of qwen3:8b", ladder(), cpu_only(16'642'998'269ull), eight, "qwen3:4b",
       "qwen3:4b — no GPU, but 8 cores and 15 GB RAM run it on CPU (~3.6 GB needed)"},
      {"memory exactly qwen3:8b's need", ladder(), cpu_only(16'642'998'270ull), eight, "qwen3:8b",
       "qwen3:8b — no GPU, but 8 cores and 15 GB RAM run it on CPU (~6.2 GB needed)"},
      {"no GPU, memory unknown", ladder(), cpu_only(std::nullopt), eight, "qwen3:1.7b",
       "qwen3:1.7b — the smallest rung; nothing bigger measured as fitting (no GPU detected (CPU inference), RAM "
       "unknown, 8 cores)"},
      {"a small GPU: memory is not asked", ladder(), gpu(1 * g, "GT 710", 256 * g), eight, "qwen3:1.7b",
       "qwen3:1.7b — the smallest rung; nothing bigger measured as fitting (GT 710, 1 GB VRAM, 256 GB RAM, 8 cores)"},
      {"over 10 billion never on a CPU",
       {"qwen3.8:27b", "qwen3:14b"},
       cpu_only(1024 * g),
       eight,
       "qwen3:14b",
       "qwen3:14b — the smallest rung; nothing bigger measured as fitting (no GPU detected (CPU inference), 1024 GB "
       "RAM, 8 cores)"},
      {"no sizes in the tags",
       {"llama3", "qwythos-9b:vesk"},
       gpu(80 * g, "X"),
       eight,
       "llama3",
       "llama3 (model sizes not derivable from the tags; taking the manifest's first choice)"},
      {"phone over the ladder", ladder(), gpu(80 * g, "X"), phone, "qwen3:1.7b",
       "qwen3:1.7b — this is a phone (Termux); the small model keeps answers under a minute on a phone CPU "
       "(ORMEK_AI_MODEL=<tag> overrides)"},
      {"phone, nothing small",
       {"qwen3:8b", "qwen3:4b"},
       cpu_only(8 * g),
       phone,
       "qwen3:4b",
       "qwen3:4b — this is a phone (Termux); the small model keeps answers under a minute on a phone CPU "
       "(ORMEK_AI_MODEL=<tag> overrides)"},
  };
  // The reason is compared in full because it holds the figures behind the pick, which a right
  // model name alone would not prove.
  for (const Case& c : cases) {
    auto [model, reason] = vd::pick_from_ladder_with(c.candidates, c.hw, c.in);
    EXPECT_EQ(model, c.model) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
}

TEST(ModelLadder, PhoneAndChoiceFromTheEnvironment) {
  SeamsGuard guard;
  auto seams = vd::default_model_seams();
  // No explicit choice is reported, so a model chosen in the environment of the test run cannot
  // change the results.
  seams.explicit_model_choice = [] { return std::optional<std::pair<std::string, std::string>>(); };
  vd::set_model_seams(seams);
  struct Case {
    const char* termux;
    const char* prefix;
    bool phone;
  };
  // TERMUX_VERSION counts even when empty, so its presence decides. PREFIX is judged by its
  // content, and a value with an invalid byte is no phone although it contains com.termux.
  const Case cases[] = {
      {"", nullptr, true},       {nullptr, "/data/data/com.termux/files/usr", true},
      {nullptr, "/usr", false},  {nullptr, "/data/com.termux/\xff", false},  // not valid Unicode
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    ScopedEnv t("TERMUX_VERSION", c.termux), p("PREFIX", c.prefix);
    vd::PickInputs in = vd::pick_inputs();
    EXPECT_EQ(in.phone, c.phone) << (c.prefix ? c.prefix : "(termux)");
    // The core count depends on the machine, so the test asks just for one that is usable.
    EXPECT_GE(in.cores, 1u);
    EXPECT_FALSE(in.explicit_choice);
  }
  seams.explicit_model_choice = [] {
    return std::optional<std::pair<std::string, std::string>>({"mine:1b", "mine:1b (you chose it)"});
  };
  vd::set_model_seams(seams);
  // With no candidates and no hardware facts the result can come from nowhere but the replaced
  // choice, which shows that the public function goes through the seams.
  EXPECT_EQ(vm::pick_from_ladder({}, cpu_only(std::nullopt)).first, "mine:1b");
}

TEST(ModelLadder, NamesAndChoices) {
  struct Case {
    const char* text;
    bool setup;
  };
  // Outer spaces, leading slashes and letter case are ignored, but the rest must match exactly:
  // two inner spaces, a question mark or a plural make it ordinary text.
  const Case setup_cases[] = {{"  /Set Up  ", true}, {"setup?", false}, {"//install", true}, {"F5", true},
                              {"set  up", false},    {"", false},       {"AutoSetup", true}, {"auto-setup", true},
                              {"retry", true},       {"setups", false}};
  for (const Case& c : setup_cases) EXPECT_EQ(vm::is_setup_command(c.text), c.setup) << c.text;
  EXPECT_TRUE(vm::mythos_alias(" MyThos "));
  EXPECT_TRUE(vm::mythos_alias("QWYTHOS"));
  EXPECT_FALSE(vm::mythos_alias("mythos2"));

  const std::string ref = "hf.co/someone/up:q4";
  // The result is the ladder followed by installed models it does not cover, compared without
  // regard to case. QWEN3:8B is already a rung, the upload named by `ref` is hidden, and the
  // second llama3 is a duplicate, so one name is added in the spelling that came first.
  auto options = vd::model_options_with({"QWEN3:8B", "llama3:latest", "HF.CO/someone/UP:Q4", "LLAMA3:latest"}, ref);
  std::vector<std::string> want = ladder();
  want.push_back("llama3:latest");
  EXPECT_EQ(options, want);
  EXPECT_EQ(vm::model_options({}), ladder());
}

TEST(ModelLadder, ModelOnOpen) {
  SeamsGuard guard;
  auto seams = vd::default_model_seams();
  // The seam is replaced so that this test alone decides which names count as Claude models.
  seams.is_claude_model = [](std::string_view n) { return n.starts_with("claude"); };
  vd::set_model_seams(seams);
  using O = std::optional<std::string>;
  // The second argument is kept if it is a Claude model, which need not be installed, or if it is
  // in the installed list. Otherwise the first argument is used, and without that the first
  // installed model.
  EXPECT_EQ(vm::model_on_open(O("qwen3:4b"), O("claude-3"), {}), O("claude-3"));
  EXPECT_EQ(vm::model_on_open(O("qwen3:4b"), O("x:1"), {}), O("qwen3:4b"));
  // The match with the installed list ignores case, but the result keeps the spelling of the
  // argument.
  EXPECT_EQ(vm::model_on_open(O("qwen3:4b"), O("x:1"), {"X:1"}), O("x:1"));
  EXPECT_EQ(vm::model_on_open(std::nullopt, std::nullopt, {"a:1", "b:1"}), O("a:1"));
  EXPECT_EQ(vm::model_on_open(std::nullopt, std::nullopt, {}), std::nullopt);
}

TEST(GpuTool, OutputLines) {
  struct Case {
    const char* what;
    std::string output;
    std::optional<uint64_t> mib;
    std::string name;
  };
  // Each line is a number in MiB, then a comma and the name. The name starts after the first
  // comma, so later commas belong to it, and a missing name becomes "GPU". A line whose number
  // cannot be read is skipped without spoiling the others; 18446744073709551616 is one more than
  // 64 bits can hold.
  const Case cases[] = {
      {"largest wins", "8192, A\n24576, B\n", 24576, "B"},
      {"equal: the first", "8192, A\n8192, B\n", 8192, "A"},
      {"number only", "4096\n", 4096, "GPU"},
      {"[N/A] skipped", "[N/A], X\n2048, Y\n", 2048, "Y"},
      {"commas in the name, CR LF, plus", " +512 , Name, with, commas \r\n", 512, "Name, with, commas"},
      {"invalid bytes replaced", "1024, Bad\xff Name\n", 1024, "Bad\xEF\xBF\xBD Name"},
      {"past 64 bits skipped", "18446744073709551616, Huge\n1, Tiny", 1, "Tiny"},
      {"nothing", "", std::nullopt, ""},
      {"only junk", "No devices were found\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto g = vd::parse_gpu_lines(c.output);
    // Both must be present or both absent. It is an assertion because the lines below read the
    // values.
    ASSERT_EQ(g.has_value(), c.mib.has_value()) << c.what;
    if (!g) continue;
    EXPECT_EQ(g->mib, *c.mib) << c.what;
    EXPECT_EQ(g->name, c.name) << c.what;
  }
}

TEST(GpuTool, LoadLines) {
  EXPECT_EQ(vd::parse_load_line("45, 3120, 8192"), (std::vector<uint64_t>{45, 3120, 8192}));
  // An unreadable field is dropped and leaves no gap, so the remaining numbers move up and their
  // positions no longer tell what they are.
  EXPECT_EQ(vd::parse_load_line("[N/A], 3120, 8192"), (std::vector<uint64_t>{3120, 8192}));
  EXPECT_EQ(vd::parse_load_line(""), std::vector<uint64_t>{});
  vm::GpuLoad want;
  want.gpu_util_pct = 45;
  want.vram_used_mib = 3120;
  want.vram_total_mib = 8192;
  // Only the first line is used; the second one here would give other numbers.
  EXPECT_EQ(vd::load_from_output("45, 3120, 8192\r\n99, 1, 2\n"), want);
  // Since two numbers could be any two of the three, a line that does not give exactly three
  // leaves the whole sample absent. Four numbers are refused in the same way.
  EXPECT_EQ(vd::load_from_output("[N/A], 3120, 8192\n"), vm::GpuLoad{});
  EXPECT_EQ(vd::load_from_output("1, 2, 3, 4\n"), vm::GpuLoad{});
}

// A fake `nvidia-smi` on PATH, run through the real process path.
class FakeNvidiaSmi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("ormek-fake-smi-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The script answers only the GPU query it is meant for.
  void script(const std::string& body) {
    auto path = dir_ / "nvidia-smi";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before it is made executable and run. Each call replaces the script before it.
    std::ofstream(path) << "#!/bin/sh\n"
                           "[ \"$1\" = --query-gpu=memory.total,name ] || exit 9\n"
                           "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\n"
                        << body;
    ::chmod(path.c_str(), 0755);
  }
  std::filesystem::path dir_;
};

TEST_F(FakeNvidiaSmi, LargestGpuOrNone) {
  // PATH holds nothing but the fake's directory, so a real tool cannot answer. The scripts
  // therefore name the shell by its full path and use only its built-in commands.
  ScopedEnv path("PATH", dir_.c_str());
  script("printf '8192, NVIDIA A\\n24576, NVIDIA B\\n'\n");
  auto [vram, name] = vm::detect_gpu();
  EXPECT_EQ(vram, 24576ull << 20);
  EXPECT_EQ(name, "NVIDIA B");

  // The output alone would be a valid GPU line, so this shows that the exit status is checked as
  // well.
  script("printf '8192, NVIDIA A\\n'\nexit 3\n");  // a failing tool means no GPU at all
  EXPECT_EQ(vm::detect_gpu(), std::make_pair(std::optional<uint64_t>(), std::optional<std::string>()));

  std::filesystem::remove(dir_ / "nvidia-smi");  // no tool
  EXPECT_EQ(vm::detect_gpu(), std::make_pair(std::optional<uint64_t>(), std::optional<std::string>()));
}

TEST(HardwareFacts, MeasuredOnce) {
  const Hardware& a = vm::detect_hardware();
  const Hardware& b = vm::detect_hardware();
  // The same address means the second call returned the stored result and did not measure again.
  EXPECT_EQ(&a, &b);
  // The test runs on any machine, so it checks that VRAM and GPU name come together and not what
  // they are.
  EXPECT_EQ(a.vram_bytes.has_value(), a.gpu_name.has_value());
}

TEST(LoadSampler, WritesEachSampleAndStops) {
  vm::GpuLoadCell cell;
  cell.load.cpu_util_pct = 7;  // never measured here: written absent
  std::atomic<bool> stop{false};
  int sleeps = 0, reads = 0;
  std::vector<vm::GpuLoad> seen;
  vd::SamplerSteps steps;
  steps.is_local = [] { return true; };
  // A round sleeps first and then reads the tool, so the first sleep has no sample to look at. The
  // second sleep records round 1 and the third records round 2. All steps run on the test's own
  // thread, which is why plain counters are enough.
  steps.sleep_second = [&] {
    ++sleeps;
    if (sleeps > 1) seen.push_back(cell.load);  // the sample of the round before
  };
  steps.read_tool = [&]() -> std::optional<std::string> {
    ++reads;
    if (reads == 2) return std::string("[N/A], 1, 2\n");
    if (reads == 3) {
      // Stopping during the read does not drop the round: its absent sample is still written,
      // which the check of the cell after the call relies on.
      stop = true;
      return std::nullopt;  // the tool could not be run
    }
    return std::string("45, 3120, 8192\n");
  };
  vd::sample_load_with(cell, stop, steps);
  // Three rounds give three sleeps but two recorded samples, because the last one is read from the
  // cell itself.
  EXPECT_EQ(sleeps, 3);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].gpu_util_pct, 45u);
  EXPECT_EQ(seen[0].vram_used_mib, 3120u);
  // The 7 set at the start is gone, so a sample replaces the whole cell and not just the fields it
  // measured.
  EXPECT_EQ(seen[0].cpu_util_pct, std::nullopt);
  EXPECT_EQ(seen[1], vm::GpuLoad{});
  EXPECT_EQ(cell.load, vm::GpuLoad{});

  // A server off this machine: the tool is never run, every field absent.
  stop = false;
  // A stale value is put in so that the empty cell afterwards proves a write took place.
  cell.load.gpu_util_pct = 3;
  reads = 0;
  steps.is_local = [] { return false; };
  steps.sleep_second = [&] { stop = true; };
  vd::sample_load_with(cell, stop, steps);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(cell.load, vm::GpuLoad{});

  // Already stopped: the thread body returns without a sample.
  auto shared = std::make_shared<vm::GpuLoadCell>();
  // The flag is already true, so the real steps behind this function neither sleep nor run the
  // tool.
  vm::sample_load(shared, std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(shared->load, vm::GpuLoad{});
}

TEST(Capabilities, MembershipAndDebugText) {
  Caps tools = Caps::known({"completion", "tools"});
  EXPECT_TRUE(tools.has("tools"));
  // Ability names are compared exactly, unlike model names.
  EXPECT_FALSE(Caps::known({"Tools"}).has("tools"));
  // Checking and Unknown both answer no, so callers that must tell "not yet" from "cannot" have to
  // look at the kind.
  EXPECT_FALSE(Caps::checking().has("tools"));
  EXPECT_FALSE(Caps::unknown().has("tools"));
  EXPECT_EQ(tools.debug_text(), "Known([\"completion\", \"tools\"])");
  EXPECT_EQ(Caps::known({}).debug_text(), "Known([])");
  EXPECT_EQ(Caps::checking().debug_text(), "Checking");
  EXPECT_EQ(Caps::unknown().debug_text(), "Unknown");
}

TEST(Capabilities, ShowBodies) {
  struct Case {
    const char* body;
    Caps want;
  };
  // An empty list is a real answer, Known with nothing in it, while a missing or wrongly typed
  // list is Unknown. Entries that are not strings are skipped and the others kept. Text after the
  // JSON value makes the whole body unusable.
  const Case cases[] = {
      {R"({"capabilities":["completion","tools"],"details":{}})", Caps::known({"completion", "tools"})},
      {R"({"capabilities":"tools"})", Caps::unknown()},
      {R"({"capabilities":[1,"vision",null,["x"]]})", Caps::known({"vision"})},
      {R"({"capabilities":[]})", Caps::known({})},
      {R"({"license":"x"})", Caps::unknown()},
      {R"(["tools"])", Caps::unknown()},
      {"not json", Caps::unknown()},
      {R"({"capabilities":["tools"]} trailing)", Caps::unknown()},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::caps_from_show_body(c.body), c.want) << c.body;
}

TEST(Capabilities, FetchAsksShowForTheModel) {
  // One handler plays both cases: a request naming the missing model gets a 404, which must come
  // out as Unknown and not as an empty list of abilities.
  StandIn server([](const Seen& s) {
    if (s.body.find("missing") != std::string::npos) return Scripted{404, "application/json", R"({"error":"no"})"};
    return Scripted{200, "application/json", R"({"capabilities":["completion","tools"]})"};
  });
  auto client = vd::default_model_seams().route_client(std::chrono::seconds(30));
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(vm::fetch_caps_at(*client, server.base(), "qwen3:8b"), Caps::known({"completion", "tools"}));
  EXPECT_EQ(vm::fetch_caps_at(*client, server.base(), "missing:1"), Caps::unknown());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/show");
  EXPECT_EQ(seen[0].body, R"({"model":"qwen3:8b"})");
  // Nobody listening: Unknown.
  uint16_t port = 0;
  {
    StandIn gone([](const Seen&) { return Scripted{}; });
    // The port is noted while the server holds it. Leaving the block destroys the server, so the
    // next request goes to an address where nothing answers.
    port = gone.port();
  }
  EXPECT_EQ(vm::fetch_caps_at(*client, "http://127.0.0.1:" + std::to_string(port), "x"), Caps::unknown());
}

TEST(CapabilityCache, KeysAndLifetimes) {
  using Clock = vd::CapsCache::Clock;
  const Clock::time_point t0 = Clock::now();
  // The cache takes the time as an argument, so lifetimes of minutes are tested with made-up
  // moments and no waiting.
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  EXPECT_EQ(vd::caps_key("  Qwen3:8B "), "qwen3:8b");

  vd::CapsCache cache;
  auto first = cache.lookup(vd::caps_key("  Qwen3:8B "), at(0));
  EXPECT_EQ(first.caps, Caps::checking());
  EXPECT_TRUE(first.start_probe);
  EXPECT_FALSE(cache.lookup("qwen3:8b", at(1)).start_probe);  // the fresh Checking holds
  // The last argument says the answer comes from the probe, which ends its flight. Without that no
  // later lookup could start another.
  cache.store("qwen3:8b", at(1), Caps::known({"tools"}), true);
  EXPECT_EQ(cache.lookup("qwen3:8b", at(120)).caps, Caps::known({"tools"}));  // 119 s old
  auto refresh = cache.lookup("qwen3:8b", at(121));                           // 120 s old
  // A known answer lives 120 s: stored at 1, it holds at 120 and has expired at 121. The expired
  // answer is not shown during the refresh; the caller sees Checking again.
  EXPECT_EQ(refresh.caps, Caps::checking());
  EXPECT_TRUE(refresh.start_probe);

  // A probe still out keeps its Checking from starting a second one, even past 60 s.
  EXPECT_FALSE(cache.lookup("qwen3:8b", at(121 + 59)).start_probe);
  auto late = cache.lookup("qwen3:8b", at(121 + 60));
  EXPECT_EQ(late.caps, Caps::checking());
  EXPECT_FALSE(late.start_probe);
  // Unknown lives only 10 s, so a server that was down is asked again soon: stored at 200, it
  // holds at 209 and is asked anew at 210.
  cache.store("qwen3:8b", at(200), Caps::unknown(), true);
  EXPECT_EQ(cache.lookup("qwen3:8b", at(209)).caps, Caps::unknown());
  EXPECT_TRUE(cache.lookup("qwen3:8b", at(210)).start_probe);

  // A clock that reads earlier than the stored moment: fresh.
  cache.store("a:1", at(500), Caps::unknown(), true);
  EXPECT_EQ(cache.lookup("a:1", at(100)).caps, Caps::unknown());
  // The list's own answer does not end a probe's flight; forgetting drops the entry only.
  cache.forget("a:1");
  // This lookup puts a probe in flight. The store with `false` and the forgetting leave that mark,
  // so at 503 there is no entry and still no second probe.
  EXPECT_TRUE(cache.lookup("a:1", at(501)).start_probe);
  cache.store("a:1", at(502), Caps::known({}), false);
  cache.forget("a:1");
  EXPECT_FALSE(cache.lookup("a:1", at(503)).start_probe);
}

TEST(CapabilityProbe, OneProbeOffTheCallersThreadWithItsTimeout) {
  SeamsGuard guard;
  StandIn server([](const Seen&) { return Scripted{200, "application/json", R"({"capabilities":["tools"]})"}; });
  std::promise<void> release;
  // A shared future lets each probe thread wait on its own copy, so a wrongly started second probe
  // would be counted and not break the test.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<int64_t> timeout_s{0};
  auto seams = vd::default_model_seams();
  seams.ollama_base = [&] { return server.base(); };
  // `released` is captured by value, the counters and the server by reference. The probe must
  // therefore have finished before the test returns, which settled_caps waits for.
  seams.route_client = [&, released](std::chrono::seconds t) {
    ++calls;
    timeout_s = t.count();
    released.wait();  // had the caller run this, it would never return
    return vd::default_model_seams().route_client(t);
  };
  vd::set_model_seams(seams);
  // The cache is shared by the whole process, so the name must be one no other test uses.
  const std::string model = "Probe-Model:" + std::to_string(::getpid());
  // Fifty lookups while the probe is held back must return at once with Checking, and the count
  // below shows that together they started a single probe.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(vm::model_caps(model), Caps::checking());
  release.set_value();
  EXPECT_EQ(settled_caps(model), Caps::known({"tools"}));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(timeout_s.load(), 15);
  EXPECT_EQ(server.count(), 1u);
  vm::forget_caps(model);
}

TEST(CapabilityProbe, RefusedRouteIsUnknownWithoutARequest) {
  SeamsGuard guard;
  StandIn server([](const Seen&) { return Scripted{200, "application/json", R"({"capabilities":["tools"]})"}; });
  auto seams = vd::default_model_seams();
  seams.ollama_base = [&] { return server.base(); };
  // The route is refused before there is a client, so the probe has nothing to send with. The
  // server would have reported tools, so a request that slipped through would show in both checks.
  seams.route_client = [](std::chrono::seconds) {
    return vesk_core::Result<vesk_http_client::Client, std::string>(vesk_core::Err(std::string("🕶 Not sent: no")));
  };
  vd::set_model_seams(seams);
  const std::string model = "refused:" + std::to_string(::getpid());
  EXPECT_EQ(settled_caps(model), Caps::unknown());
  EXPECT_EQ(server.count(), 0u);
  vm::forget_caps(model);
}

TEST(TabTexts, AbilitiesAndToolNames) {
  SeamsGuard guard;
  auto seams = vd::default_model_seams();
  std::array<size_t, 4> counts{5, 2, 1, 3};
  // The lambda reads `counts` by reference, so the later assignment changes the numbers without
  // installing the seams again.
  seams.tool_counts = [&](const std::vector<uint8_t>&) { return counts; };
  vd::set_model_seams(seams);
  const std::vector<uint8_t> all{0, 1, 2, 3};
  EXPECT_EQ(vm::abilities_line(Caps::checking(), all), " 🔧 checking what this model can do…");
  // 11 is the sum of the four counts, 5 + 2 + 1 + 3. The split by kind appears only once the model
  // is known to call tools.
  EXPECT_EQ(vm::abilities_line(Caps::unknown(), all),
            " 🔧 11 ORMEK tools offered (this ollama does not say whether the model can use them)");
  EXPECT_EQ(vm::abilities_line(Caps::known({"completion", "tools"}), all),
            " 🔧 MCP tools ✓ it can call 11 ORMEK tools (5 network · 2 wallet · 1 payment · 3 actions you confirm)");
  // Thinking and images are reported even without tools, while "completion" gets no text of its
  // own.
  EXPECT_EQ(vm::abilities_line(Caps::known({"completion", "thinking", "vision"}), all),
            " 🔧 no tool support: it answers from what it knows and cannot read live numbers from your node (`model "
            "mythos` can)   ·   💭 thinks before it answers   ·   👁 reads images");
  counts = {5, 0, 0, 0};
  // Kinds with a count of zero are left out of the brackets.
  EXPECT_EQ(vm::abilities_line(Caps::known({"tools", "vision"}), {0}),
            " 🔧 MCP tools ✓ it can call 5 ORMEK tools (5 network)   ·   👁 reads images");

  auto defs = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(
      std::string_view(R"([{"function":{"name":"ormek_ormek_pools"}},{"function":{"name":"ormek_network_status"}},)"
                       R"({"function":{"name":7}},{"type":"function"},{"function":{"name":"plain_name_x"}}])"));
  ASSERT_TRUE(defs.ok());
  // A single or doubled "ormek_" in front is removed and underscores become spaces. Entries whose
  // name is missing or not a string are skipped, so five definitions give three names.
  EXPECT_EQ(vd::tool_names(*defs), (std::vector<std::string>{"pools", "network status", "plain name x"}));
  seams.tool_defs_for = [&](const std::vector<uint8_t>&) { return *defs; };
  vd::set_model_seams(seams);
  EXPECT_EQ(vm::tool_names_text({0}), "pools · network status · plain name x");
}

TEST(TabTexts, ModelList) {
  SeamsGuard guard;
  StandIn server([](const Seen&) { return Scripted{200, "application/json", R"({"capabilities":["tools"]})"}; });
  auto seams = vd::default_model_seams();
  seams.ollama_base = [&] { return server.base(); };
  // Scopes are granted only while the model server is on this machine. The second half of the test
  // uses this to get an empty tool list.
  seams.granted_scopes = [](bool off_device, std::optional<std::string>) {
    return off_device ? std::vector<uint8_t>{} : std::vector<uint8_t>{0};
  };
  seams.tool_defs_for = [](const std::vector<uint8_t>& scopes) {
    auto v = vesk_codec::JsonValue::array();
    // Without scopes the array stays empty, so the names in the text show which scopes the list
    // asked for.
    if (!scopes.empty()) {
      auto def = vesk_codec::JsonValue::object();
      auto fn = vesk_codec::JsonValue::object();
      fn.members["name"] = vesk_codec::JsonValue::string("ormek_network_status");
      def.members["function"] = fn;
      v.items.push_back(def);
    }
    return v;
  };
  vd::set_model_seams(seams);
  const std::string tag = "llama3:x" + std::to_string(::getpid());  // fresh in the process-wide cache
  // The current model is given in capitals and must still mark the lower-case rung. With 8 GiB of
  // VRAM and 20 GiB free there are 28 GiB together, so the 18.55 GiB model runs from memory, and
  // gpt-oss:120b with 61.9 GiB is too big.
  std::string text =
      vm::model_list_text({"qwen3:8b", tag}, std::string("QWEN3:8B"), gpu(8 * kGiB, "RTX 3070", 32 * kGiB), 20 * kGiB);
  // Tools are shown only for the two installed models, as the others were not asked. The tag of
  // the last one holds no parameter count, so both its size and its fit are unknown.
  std::string want =
      "Models vesk-moe can use (RTX 3070, 8 GB VRAM, 32 GB RAM, 20 GB free right now):\n"
      "  1. gpt-oss:120b · needs ~62 GB · download first · too big here right now\n"
      "  2. qwen3.8:27b · needs ~19 GB · download first · fits in memory, slow on CPU\n"
      "  3. qwen3.5:9b · needs ~7 GB · download first · fits your GPU\n"
      "  4. qwythos-9b:vesk · needs ~6 GB · download first · fits your GPU\n"
      "      mythos: Qwen 3.5 9B \"Claude Mythos\" fine-tune, refusals removed. Built here from a community upload "
      "and repaired so it runs and can use the ORMEK tools.\n"
      "▶ 5. qwen3:8b · needs ~6 GB · in use · fits your GPU · tools ✓\n"
      "  6. qwen3:4b · needs ~4 GB · download first · fits your GPU\n"
      "  7. qwen3:1.7b · needs ~2 GB · download first · fits your GPU\n"
      "  8. " +
      tag +
      " · size unknown · installed · cannot tell if it fits · tools ✓\n"
      "🔧 a model with tools ✓ can call these ORMEK tools here (MCP): network status — actions ask you first.\n"
      "Type `model 1`, `model mythos` or `model gpt-oss:120b` to switch, `model auto` to let ormek-top choose. "
      "Nothing downloads until you say yes.";
  EXPECT_EQ(text, want);
  vm::forget_caps(tag);

  // The server off this machine: no synchronous question, so no tools part yet; an empty
  // installed list still gives the seven rungs.
  seams.ollama_is_local = [] { return false; };
  vd::set_model_seams(seams);
  const std::string other = "other:x" + std::to_string(::getpid());
  std::string remote = vm::model_list_text({other}, std::nullopt, cpu_only(std::nullopt), std::nullopt);
  EXPECT_NE(remote.find("  8. " + other + " · size unknown · installed · cannot tell if it fits\n"), std::string::npos);
  // Off the device no scope is granted, so the list of names is empty and two spaces remain after
  // the colon.
  EXPECT_NE(remote.find("(MCP):  — actions"), std::string::npos);
  std::string empty = vm::model_list_text({}, std::nullopt, cpu_only(std::nullopt), std::nullopt);
  EXPECT_NE(empty.find("  7. qwen3:1.7b · needs ~2 GB · download first · cannot tell if it fits\n"), std::string::npos);
  // There is no eighth row, so an empty installed list adds nothing after the ladder.
  EXPECT_EQ(empty.find("  8."), std::string::npos);
  // Each installed model's list row started a probe.
  for (const std::string& model : {std::string("qwen3:8b"), tag, other}) drain_probe(model);
}
