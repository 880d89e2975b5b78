// The AI tab's view seams over the assistant: the abilities line and the tool counts the
// tab shows for the scopes it grants.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ormek_top_views/ai_tab_wiring.hpp"
#include "ormek_top_assistant/models.hpp"
#include "runtime/models_detail.hpp"
#include "wiring/join.hpp"

namespace vd = ormek_top::vesk_moe::detail;

namespace {

class SeamsGuard {
 public:
  SeamsGuard() : saved_(vd::model_seams()) {}
  ~SeamsGuard() { vd::set_model_seams(saved_); }

 private:
  vd::ModelSeams saved_;
};

}  // namespace

// The dashboard's wiring: the line counts the catalogue's tools of the scopes the view
// grants, on this device and off it.
TEST(TabTexts, AbilitiesLineCountsTheGrantedCatalogue) {
  SeamsGuard guard;
  auto seams = vd::default_model_seams();
  ormek_top_assistant::add_tool_seams(seams);
  vd::set_model_seams(seams);
  const auto view = ormek_top::tui_loop::ai_view_seams();
  const ormek_top::tabs_ui::AiCaps tools{ormek_top::tabs_ui::AiCaps::State::Known, {"completion", "tools"}};
  struct Case {
    bool off_device;
    std::optional<std::string> remote;
    const char* line;
    size_t defs;
  } cases[] = {
      {false, std::nullopt,
       " 🔧 MCP tools ✓ it can call 11 ORMEK tools (5 network · 2 wallet · 1 payment · 3 actions you confirm)", 11},
      {true, std::nullopt, " 🔧 MCP tools ✓ it can call 5 ORMEK tools (5 network)", 5},
      {true, "actions, wallet", " 🔧 MCP tools ✓ it can call 10 ORMEK tools (5 network · 2 wallet · 3 actions you confirm)",
       10},
  };
  for (const Case& c : cases) {
    const auto scopes = view.granted_scopes(c.off_device, c.remote);
    EXPECT_EQ(view.abilities_line(tools, scopes), c.line) << c.remote.value_or("-");
    EXPECT_EQ(view.tool_def_count(scopes), c.defs);
  }
  EXPECT_EQ(view.tool_names_text(view.granted_scopes(true, std::nullopt)),
            "network status · pools · shielded status · mining network · nation status");
}

