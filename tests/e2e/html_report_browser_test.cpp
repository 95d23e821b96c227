// The HTML report of a real run, opened in headless Chromium: it loads
// without console messages, draws a page that is not blank, and shows the
// markup characters of the user's column and class names as text. The
// command it recommends, pasted into a shell, runs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/fs.h"
#include "support/subprocess.h"

namespace {

namespace sp = tessaro::support::subprocess;

const char* const kChromium = "/usr/bin/chromium";

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file;
// inspect_png turns that into zero counts.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// PNG integers are big-endian: 00 00 04 B0 gives 1200. Each char goes through uint8_t first, since
// a signed byte of 0x80 or more would otherwise spread its sign bit over the result. The caller
// must know that at + 3 is inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// A total of 0 means the image was refused or could not be unpacked.
struct Pixels {
  std::size_t total = 0, not_white = 0, colours = 0;
};

// Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes)
// and counts its non-white pixels and distinct colours.
Pixels inspect_png(const std::string& png) {
  Pixels p;
  // 33 bytes are the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
  // so the fixed offsets read below are in range.
  if (png.size() < 33 || png.compare(1, 3, "PNG") != 0) return p;
  std::uint32_t width = be32(png, 16), height = be32(png, 20);
  int depth = std::uint8_t(png[24]), type = std::uint8_t(png[25]), interlace = std::uint8_t(png[28]);
  if (depth != 8 || (type != 2 && type != 6) || interlace != 0) return p;
  const std::size_t bpp = type == 6 ? 4 : 3, stride = width * bpp;
  std::string packed;
  // Each chunk is length, type, data and CRC, hence the step of 12 + len. The IDAT pieces are
  // joined before unpacking because together they form one zlib stream.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    std::uint32_t len = be32(png, at);
    if (png.compare(at + 4, 4, "IDAT") == 0) packed += png.substr(at + 8, len);
    at += 12 + len;
  }
  // Every row is preceded by one filter byte, so an RGB row of 1200 pixels takes 3601 bytes.
  std::vector<unsigned char> raw(height * (stride + 1));
  uLongf raw_len = raw.size();
  if (uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK) return p;
  // The row above the first one counts as all zeros.
  std::vector<unsigned char> prev(stride, 0), row(stride);
  std::set<std::uint32_t> colours;
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* line = raw.data() + y * (stride + 1);
    int filter = line[0];
    for (std::size_t x = 0; x < stride; ++x) {
      // a is the same channel one pixel to the left, b the byte above, c the one above left. They
      // come from rows already decoded, and are 0 beyond the left edge.
      int a = x >= bpp ? row[x - bpp] : 0, b = prev[x], c = x >= bpp ? prev[x - bpp] : 0, v = line[1 + x];
      switch (filter) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // Paeth takes the neighbour closest to a + b - c, ties going to a, then b. With a=10,
          // b=20, c=12 the distances are 8, 2 and 6, so b is added.
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      // Filter sums wrap modulo 256: 200 + 100 is stored as 44.
      row[x] = static_cast<unsigned char>(v);
    }
    for (std::size_t x = 0; x < stride; x += bpp) {
      // Alpha is left out, so RGB and RGBA images count alike.
      std::uint32_t rgb = (std::uint32_t(row[x]) << 16) | (std::uint32_t(row[x + 1]) << 8) | row[x + 2];
      ++p.total;
      if (rgb != 0xFFFFFF) ++p.not_white;
      colours.insert(rgb);
    }
    prev = row;
  }
  p.colours = colours.size();
  return p;
}

class HtmlReportInBrowser : public testing::Test {
 protected:
  tessaro::support::fs::ScratchDir dir{"tessaro-html"};

  std::string at(const std::string& name) const { return dir.path() + "/" + name; }

  sp::Result run(std::vector<std::string> argv) const {
    const char* path = std::getenv("PATH");
    sp::Options o;
    o.cwd = dir.path();
    o.env_set = {"PATH=/usr/bin:" + std::string(path ? path : ""), "TZ=UTC", "OMP_WAIT_POLICY=passive"};
    o.timeout_seconds = 600;
    return sp::run(argv, o);
  }

  // One headless Chromium run on report.html with a fresh profile; the
  // page's console messages go to standard error with the browser's log.
  sp::Result chromium(const std::string& action) const {
    // Counts up across calls, so two runs in one test never share a profile folder.
    static int profile = 0;
    return run({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + at("profile" + std::to_string(profile++)), "--enable-logging=stderr",
                "--window-size=1200,900", action, "file://" + at("report.html")});
  }
};

}  // namespace

TEST_F(HtmlReportInBrowser, RealRunOpensCleanAndShowsNamesAsText) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  // A table whose target column and one class name hold markup.
  std::string csv = "x<i>1</i>,b&c,\"<script>document.title='owned'</script>\"\n";
  // Fixed arithmetic instead of random numbers gives the same table each time, with both classes:
  // row 0 sums to 0 (no), row 8 to 0.96 + 0.88 (yes).
  for (int i = 0; i < 60; ++i) {
    double x = (i * 37 % 100) / 100.0, y = (i * 61 % 100) / 100.0;
    csv += std::to_string(x) + "," + std::to_string(y) + "," + (x + y > 1 ? "<b>yes</b>" : "no") + "\n";
  }
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(at("names.csv")) << csv;
  auto built = run({std::string(TESSARO_BIN_DIR) + "/tessaro", "names.csv", "-f", "DT", "-o", "a.py", "-y",
                    "-json", "run.json"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  auto rendered = run({std::string(TESSARO_BIN_DIR) + "/tessaro-report", "-t", "html_report", "-i", "run.json",
                       "-o", "report.html"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;

  auto shot = chromium("--screenshot=" + at("shot.png"));
  ASSERT_EQ(shot.status, 0) << shot.err;
  EXPECT_EQ(shot.err.find(":CONSOLE"), std::string::npos) << shot.err;
  Pixels px = inspect_png(slurp(at("shot.png")));
  // The window size in pixels; an image that could not be decoded fails here with 0.
  ASSERT_EQ(px.total, 1200u * 900u);
  EXPECT_GT(px.not_white, px.total / 20);
  EXPECT_GT(px.colours, 20u);

  auto dom = chromium("--dump-dom");
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_EQ(dom.err.find(":CONSOLE"), std::string::npos) << dom.err;
  // The dumped DOM is serialised again after parsing: a text node's angle brackets come out as
  // entities, while a real element would show as a tag.
  EXPECT_NE(dom.out.find("Target column:</h3></td><td>&lt;script&gt;document.title='owned'&lt;/script&gt;</td>"),
            std::string::npos)
      << dom.out;
  EXPECT_NE(dom.out.find("<td>&lt;b&gt;yes&lt;/b&gt;</td>"), std::string::npos);
  EXPECT_EQ(dom.out.find("<script"), std::string::npos);
  EXPECT_EQ(dom.out.find("<b>yes"), std::string::npos);
  // Had the class name run as a script, it would have set the title to this.
  EXPECT_EQ(dom.out.find("owned</title>"), std::string::npos);
}

// A headerless run names its target by number and its predictor here by a
// name a shell must have quoted: the recommended command, as the page shows
// it, repeats the run.
TEST_F(HtmlReportInBrowser, RecommendedCommandRepeatsTheRun) {
  std::string csv;
  for (int i = 0; i < 60; ++i) {
    double x = (i * 37 % 100) / 100.0, y = (i * 61 % 100) / 100.0;
    csv += std::to_string(x) + "," + std::to_string(y) + "," + (x + y > 1 ? "yes" : "no") + "\n";
  }
  std::ofstream(at("h.csv")) << csv;
  // Kept apart from argv because the report's command, compared at the end, leaves out the
  // program's path.
  const std::vector<std::string> words{"h.csv", "-headerless", "-target", "2", "-f", "DT", "-o", "it's $x.py", "-y",
                                       "-json", "run.json"};
  std::vector<std::string> argv{std::string(TESSARO_BIN_DIR) + "/tessaro"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto built = run(argv);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // Whatever the data meter made of this table, the command recommends the tree.
  auto report = nlohmann::ordered_json::parse(slurp(at("run.json")));
  // Must be changed before rendering, as tessaro-report takes the recommendation from this file.
  report["session"]["datameter"]["recommended"]["model"] = "DT";
  std::ofstream(at("run.json")) << report.dump();
  auto rendered = run({std::string(TESSARO_BIN_DIR) + "/tessaro-report", "-t", "html_report", "-i", "run.json",
                       "-o", "report.html"});
  ASSERT_EQ(rendered.status, 0) << rendered.err;

  const std::string html = slurp(at("report.html")), head = "<h3>Recommended CLI: </h3><span class=\"highlight-green\"> ";
  auto from = html.find(head);
  ASSERT_NE(from, std::string::npos);
  from += head.size();
  std::string cli = html.substr(from, html.find("</span>", from) - from);
  // The ampersand comes last: decoded first, &amp;lt; would become &lt; and then a bracket the
  // page never showed.
  for (auto [entity, c] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&#39;", "'"}, {"&#34;", "\""}, {"&amp;", "&"}})
    for (auto pos = cli.find(entity); pos != std::string::npos; pos = cli.find(entity, pos + 1))
      cli.replace(pos, entity.size(), c);

  // Removed so that finding it again proves the pasted command wrote it.
  std::filesystem::remove(at("it's $x.py"));
  // The first argument after the script becomes $0, which brings the program folder into PATH
  // without quoting it inside the script.
  auto pasted = run({"bash", "-c", "PATH=\"$0:$PATH\"; " + cli, TESSARO_BIN_DIR});
  ASSERT_EQ(pasted.status, 0) << cli << "\n" << pasted.out << pasted.err;
  EXPECT_TRUE(std::filesystem::exists(at("it's $x.py"))) << cli;
  // Equal words show that the shell split the quoted command back into the original arguments.
  EXPECT_EQ(nlohmann::ordered_json::parse(slurp(at("run.json")))["command"], nlohmann::ordered_json(words)) << cli;
}
