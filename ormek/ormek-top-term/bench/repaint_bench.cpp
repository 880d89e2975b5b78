// The toolkit's repaint against ncursesw on the same 200 x 60 screen and the same pty:
// a full repaint (every cell changes) and a one-cell change. Both sides draw the whole
// screen each frame, as the dashboard's views do, and then flush to the terminal
// (ncursesw: wrefresh); ncursesw is also timed touching only the one cell. A thread
// drains the pty so neither side waits on a full pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <ctime>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ormek_top_term/terminal.hpp"

namespace {

using namespace ormek_top_term;
using Clock = std::chrono::steady_clock;

constexpr int kCols = 200, kRows = 60, kSeg = 20;

struct Pty {
  int master = -1, slave = -1;
  std::atomic<bool> stop{false};
  std::thread drain;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    winsize ws{};
    ws.ws_col = kCols;
    ws.ws_row = kRows;
    ::ioctl(slave, TIOCSWINSZ, &ws);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    drain = std::thread([this] {
      std::vector<char> buf(1 << 16);
      pollfd p{master, POLLIN, 0};
      while (!stop.load()) {
        if (::poll(&p, 1, 20) > 0 && ::read(master, buf.data(), buf.size()) <= 0) break;
      }
    });
  }
  ~Pty() {
    stop = true;
    drain.join();
    ::close(slave);
    ::close(master);
  }
};

// The screen: rows of 10 segments of 20 characters (box glyphs, letters, digits), each
// segment in one of eight colours, every other one bold. `phase` shifts every character.
struct Screen {
  std::vector<std::string> utf8[2];
  std::vector<std::wstring> wide[2];
  Screen() {
    const wchar_t* glyphs = L"─│╭╮abcdefghijklmnopqrstuvwxyz0123456789◆✓ABCDEFGH";
    const std::size_t n = std::wcslen(glyphs);
    for (int phase = 0; phase < 2; ++phase)
      for (int y = 0; y < kRows; ++y)
        for (int s = 0; s < kCols / kSeg; ++s) {
          std::wstring w;
          for (int i = 0; i < kSeg; ++i) w += glyphs[(std::size_t(y * 7 + s * 13 + i) + std::size_t(phase) * 5) % n];
          std::string u;
          for (wchar_t c : w) {
            char b[8];
            std::mbstate_t st{};
            const std::size_t k = std::wcrtomb(b, c, &st);
            u.append(b, k);
          }
          wide[phase].push_back(w);
          utf8[phase].push_back(u);
        }
  }
};

const Rgb kPalette[8] = {{75, 255, 122}, {116, 116, 146}, {245, 200, 90}, {34, 245, 255},
                         {200, 182, 255}, {255, 107, 107}, {255, 77, 166}, {255, 216, 82}};
// The 256-colour entries nearest the palette, for ncursesw.
const short kNear[8] = {84, 103, 221, 51, 183, 203, 205, 221};

struct Ours {
  AnsiBackend be;
  Terminal term;
  explicit Ours(int fd) : be(fd), term(be) {}
  void frame(const Screen& sc, int phase, bool poke) {
    term.draw([&](Frame& f) {
      Buffer& b = f.buffer();
      std::size_t k = 0;
      for (int y = 0; y < kRows; ++y)
        for (int s = 0; s < kCols / kSeg; ++s, ++k) {
          Style st = Style{}.with_fg(Color{false, kPalette[(y + s) % 8]});
          if (s % 2) st.bold();
          b.set_stringn(uint16_t(s * kSeg), uint16_t(y), sc.utf8[phase][k], kSeg, st);
        }
      if (poke) b.set_string(100, 30, "x", Style{});
    });
  }
};

struct Curses {
  SCREEN* scr;
  FILE* out;
  FILE* in;
  explicit Curses(int fd) {
    out = ::fdopen(::dup(fd), "w");
    in = ::fdopen(::dup(fd), "r");
    scr = newterm("xterm-256color", out, in);
    set_term(scr);
    start_color();
    for (short i = 0; i < 8; ++i) init_pair(short(i + 1), kNear[i], COLOR_BLACK);
    curs_set(0);
  }
  ~Curses() {
    endwin();
    delscreen(scr);
    std::fclose(out);
    std::fclose(in);
  }
  void frame(const Screen& sc, int phase, bool poke) {
    std::size_t k = 0;
    for (int y = 0; y < kRows; ++y)
      for (int s = 0; s < kCols / kSeg; ++s, ++k) {
        attr_t a = COLOR_PAIR((y + s) % 8 + 1);
        if (s % 2) a |= A_BOLD;
        attrset(a);
        mvaddnwstr(y, s * kSeg, sc.wide[phase][k].c_str(), kSeg);
      }
    if (poke) {
      attrset(A_NORMAL);
      mvaddch(30, 100, 'x');
    }
    wrefresh(stdscr);
  }
  void poke_only(bool on) {
    attrset(A_NORMAL);
    mvaddch(30, 100, on ? 'x' : 'y');
    wrefresh(stdscr);
  }
};

// Microseconds of this thread's CPU a frame (drawing and the write calls; not the wait
// for the scheduler on a shared machine), and of the wall clock.
struct Timing {
  double cpu = 0, wall = 0;
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

template <class F>
Timing per_frame(int frames, F&& f) {
  const auto t0 = Clock::now();
  const double c0 = thread_cpu_us();
  for (int i = 0; i < frames; ++i) f(i);
  return {(thread_cpu_us() - c0) / frames,
          std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / frames};
}

void BM_RepaintVsNcursesw(benchmark::State& state) {
  std::setlocale(LC_ALL, "C.UTF-8");
  const Screen sc;
  Pty pty;
  constexpr int kFrames = 400;
  Timing ours_full, nc_full, ours_one, nc_one, nc_touch;
  for (auto _ : state) {
    {
      Ours o(pty.slave);
      o.frame(sc, 0, false);
      ours_full = per_frame(kFrames, [&](int i) { o.frame(sc, (i + 1) % 2, false); });
      ours_one = per_frame(kFrames, [&](int i) { o.frame(sc, 0, i % 2 == 0); });
    }
    {
      Curses c(pty.slave);
      c.frame(sc, 0, false);
      nc_full = per_frame(kFrames, [&](int i) { c.frame(sc, (i + 1) % 2, false); });
      nc_one = per_frame(kFrames, [&](int i) { c.frame(sc, 0, i % 2 == 0); });
      nc_touch = per_frame(kFrames, [&](int i) { c.poke_only(i % 2 == 0); });
    }
  }
  state.counters["full_ratio"] = nc_full.cpu / ours_full.cpu;
  state.counters["one_cell_ratio"] = nc_one.cpu / ours_one.cpu;
  auto line = [](const char* what, const Timing& o, const Timing& n) {
    std::printf("%s: ours %.1f us CPU (%.1f wall), ncursesw %.1f us CPU (%.1f wall), ratio %.2f CPU, %.2f wall (goal >= 1.0)\n",
                what, o.cpu, o.wall, n.cpu, n.wall, n.cpu / o.cpu, n.wall / o.wall);
  };
  line("200x60 full repaint", ours_full, nc_full);
  line("200x60 one-cell change, whole screen drawn", ours_one, nc_one);
  std::printf("one-cell change, ncursesw touching the cell alone: %.1f us CPU (%.1f wall); ours %.1f us CPU, ratio %.2f\n",
              nc_touch.cpu, nc_touch.wall, ours_one.cpu, nc_touch.cpu / ours_one.cpu);
}
BENCHMARK(BM_RepaintVsNcursesw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
