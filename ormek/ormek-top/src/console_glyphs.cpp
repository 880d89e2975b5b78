#include "ormek_top/console_glyphs.hpp"

#include "vesk_core/env.hpp"

namespace ormek_top::console_glyphs {

std::atomic<bool> UI_ASCII{false};

void init_ui_ascii() {
  const auto v = vesk_core::env_get("ORMEK_ASCII");
  if (v && (*v == "1" || *v == "true")) {
    UI_ASCII = true;
  } else if (v && (*v == "0" || *v == "false")) {
    UI_ASCII = false;
  } else {
    const bool modern = vesk_core::env_get("WT_SESSION") || vesk_core::env_get("WT_PROFILE_ID") ||
                        vesk_core::env_get("TERM_PROGRAM").value_or("") == "vscode";
    UI_ASCII = !modern;
  }
}

}  // namespace ormek_top::console_glyphs
