// The commands a Markdown page shows, read the way its reader would type them, for the
// test that runs them (docs_test.cpp).
//
// What counts as a command:
// - a fenced block tagged `console`: each line starting with "$ " is a command (a trailing
//   "\" joins the next line); the lines after it, up to the next command, are what it
//   prints. An output line matches when the command's output has, on one line and in
//   order, the pieces it shows between "…" (anything there), and the shown lines come in
//   order;
// - a fenced block tagged `sh`, `bash` or `shell`: each line that is not blank or a comment
//   is a command, with no output shown;
// - a line `NAME=value` on its own sets NAME for the later commands of the same page, as in
//   the terminal the page is read in.
// A comment `<!-- doc-test: MODE -->` on the line before a block changes how its commands
// run: `background` (started, its shown lines awaited, Ctrl-C at the end of its section),
// `interactive KEYS` (the same in a terminal of its own, 120 x 40, the shown lines awaited on
// its screen; at the section's end it gets KEYS, tmux key names, as its reader would type
// them to quit: C-c when none are given),
// `devnet` (the devnet the later commands use: started once, stopped at the end) or
// `skip REASON` (not run; the reason says why, e.g. it needs a public host).
// A `## ` heading starts a section; sections may run in any order after the page's opening.
// A URL of a local node (http://127.0.0.1:PORT) in inline code outside a block is a
// problem: a command a page shows belongs in a block, where it is run.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace ormek_devnet::test {

struct DocCommand {
  std::string text;
  std::vector<std::string> shown;  // the output lines the page shows after it
  int line = 0;
};

enum class DocMode { Run, Background, Interactive, Devnet, Skip };

struct DocBlock {
  DocMode mode = DocMode::Run;
  std::string note;  // a skip's reason, the keys that end an interactive command
  int line = 0;
  std::vector<DocCommand> commands;
};

struct DocSection {
  std::string title;  // empty for the opening, before the first "## "
  std::vector<DocBlock> blocks;
};

struct DocPage {
  std::vector<DocSection> sections;
  std::vector<std::string> problems;  // "line N: ..."
};

namespace doc_detail {

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The "…" (or "...") separated pieces of a shown line.
inline std::vector<std::string> pieces(std::string_view shown) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < shown.size();) {
    if (starts_with(shown.substr(i), "\u2026") || starts_with(shown.substr(i), "...")) {
      out.push_back(cur);
      cur.clear();
      i += starts_with(shown.substr(i), "...") ? 3 : std::string_view("\u2026").size();
      continue;
    }
    cur += shown[i++];
  }
  out.push_back(cur);
  return out;
}

inline bool line_matches(std::string_view line, std::string_view shown) {
  size_t at = 0;
  for (const auto& p : pieces(trim(shown))) {
    const std::string_view piece = trim(p);
    if (piece.empty()) continue;
    const size_t f = line.find(piece, at);
    if (f == std::string_view::npos) return false;
    at = f + piece.size();
  }
  return true;
}

}  // namespace doc_detail

// Every shown line found in `output`, in order; the first one missing, or empty.
inline std::string first_missing(const std::vector<std::string>& shown, std::string_view output) {
  size_t at = 0;
  for (const auto& s : shown) {
    if (doc_detail::trim(s).empty()) continue;
    bool found = false;
    while (at < output.size() && !found) {
      size_t eol = output.find('\n', at);
      if (eol == std::string_view::npos) eol = output.size();
      found = doc_detail::line_matches(output.substr(at, eol - at), s);
      at = eol + 1;
    }
    if (!found) return s;
  }
  return "";
}

// The name a command `NAME=value` sets, or empty.
inline std::string assigned_name(std::string_view command) {
  size_t i = 0;
  while (i < command.size() && (command[i] == '_' || std::isalnum(static_cast<unsigned char>(command[i])))) ++i;
  if (i == 0 || i >= command.size() || command[i] != '=' || std::isdigit(static_cast<unsigned char>(command[0])))
    return "";
  return std::string(command.substr(0, i));
}

inline DocPage parse_doc(const std::string& text) {
  using namespace doc_detail;
  DocPage page;
  page.sections.push_back({});
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    lines.emplace_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  auto problem = [&](size_t i, const std::string& what) {
    page.problems.push_back("line " + std::to_string(i + 1) + ": " + what);
  };
  std::string marker;  // the previous non-blank line's marker, if any
  int marker_line = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view l = trim(lines[i]);
    if (starts_with(l, "```")) {
      const std::string_view info = trim(l.substr(3));
      const std::string lang(info.substr(0, info.find(' ')));
      const bool console = lang == "console", shell = lang == "sh" || lang == "bash" || lang == "shell";
      DocBlock block;
      block.line = int(i + 1);
      if (marker_line == int(i) - 1 && !marker.empty()) {
        if (marker == "background") block.mode = DocMode::Background;
        else if (marker == "devnet") block.mode = DocMode::Devnet;
        else if (marker == "interactive" || starts_with(marker, "interactive ")) {
          block.mode = DocMode::Interactive;
          block.note = std::string(trim(std::string_view(marker).substr(11)));
          if (block.note.empty()) block.note = "C-c";
        }
        else if (starts_with(marker, "skip")) {
          block.mode = DocMode::Skip;
          block.note = std::string(trim(std::string_view(marker).substr(4)));
          if (block.note.empty()) problem(i - 1, "a skip says why");
        } else {
          problem(i - 1, "unknown doc-test marker: " + marker);
        }
      }
      size_t j = i + 1;
      for (; j < lines.size() && trim(lines[j]) != "```"; ++j) {
        const std::string_view b = trim(lines[j]);
        if (!console && !shell) continue;
        if (console) {
          if (starts_with(b, "$ ")) {
            block.commands.push_back({std::string(b.substr(2)), {}, int(j + 1)});
          } else if (!block.commands.empty() && !b.empty()) {
            auto& c = block.commands.back();
            if (c.shown.empty() && !c.text.empty() && c.text.back() == '\\') {
              c.text += '\n';
              c.text += std::string(starts_with(b, "> ") ? b.substr(2) : b);
            } else {
              c.shown.emplace_back(b);
            }
          }
          continue;
        }
        if (b.empty() || b.front() == '#') continue;
        if (!block.commands.empty() && block.commands.back().text.back() == '\\') {
          block.commands.back().text += '\n';
          block.commands.back().text += std::string(b);
        } else {
          block.commands.push_back({std::string(b), {}, int(j + 1)});
        }
      }
      if (j == lines.size()) problem(i, "a block never closed");
      if (!block.commands.empty()) page.sections.back().blocks.push_back(std::move(block));
      else if (block.mode != DocMode::Run) problem(i, "a marked block without commands");
      i = j;
      marker.clear();
      continue;
    }
    if (starts_with(l, "## ")) {
      page.sections.push_back({std::string(trim(l.substr(3))), {}});
    } else if (starts_with(l, "<!-- doc-test:")) {
      const size_t end = l.find("-->");
      marker = std::string(trim(l.substr(14, end == std::string_view::npos ? std::string_view::npos : end - 14)));
      marker_line = int(i);
      continue;
    }
    // Inline code outside a block: a local node's URL there is a command left unrun.
    for (size_t at = 0;;) {
      const size_t open = l.find('`', at);
      if (open == std::string_view::npos) break;
      const size_t close = l.find('`', open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view span = l.substr(open + 1, close - open - 1);
      if (span.find("http://127.0.0.1:") != std::string_view::npos)
        problem(i, "a command outside a shell block: `" + std::string(span) + "`");
      at = close + 1;
    }
  }
  return page;
}

}  // namespace ormek_devnet::test
