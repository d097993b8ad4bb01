// The pages as a real browser shows them: headless Chromium renders the
// landing and repository pages of a running front door; the screenshots
// must show the styled page and the scripts must have filled in the
// relay reference. Skipped when Chromium is not installed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/git/names.hpp"
#include "src/http/document_routes.hpp"
#include "src/http/server.hpp"
#include "tests/src/config/test_keys.hpp"
#include "tests/src/http/documents/fixture.hpp"
#include "tests/support/front_door_server.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace vesk::http;

namespace {

// Takes the first path this process may execute; an empty result makes the test skip, not fail.
std::optional<std::string> find_chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return std::string(path);
  return std::nullopt;
}

// Holds the git data, browser profiles, screenshots and DOM dumps of one test. Declared before the
// server there, it is destroyed after it, so the directory outlives the server configured to use
// it.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/vesk-pages-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs a front door inside the test process. `served` is optional so that it can be built last,
// once settings, matchers and handlers are all in place; only then is `port` known.
struct Server {
  std::optional<vesk::testing::FrontDoorServer> served;
  unsigned short port = 0;
  explicit Server(const vesk::config::Config& config) {
    auto door = std::make_shared<FrontDoor>();
    door->settings = FrontDoorSettings::from_config(config);
    door->matchers.git_url = [](std::string_view p) { return vesk::git::parse_git_url(p).has_value(); };
    door->matchers.repository_root_url = [](std::string_view p) {
      return vesk::git::parse_repository_root_url(p).has_value();
    };
    install_document_routes(door->handlers, config, std::nullopt);
    served.emplace(door, 2);
    port = served->port;
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs Chromium once on `url` with a fresh profile; `mode` is
// "--screenshot=<file>" or "--dump-dom" (the DOM after scripts, to `out`).
bool run_chromium(const std::string& chromium, const fs::path& work, const std::string& mode, const std::string& url,
                  const fs::path& out) {
  // Numbers the profiles so that no run sees the cache or profile lock of an earlier one.
  static int runs = 0;
  const fs::path profile = work / ("profile-" + std::to_string(++runs));
  // A browser that hangs is ended after 90 seconds, and timeout's non-zero status then makes this
  // return false. The virtual time budget lets page timers and scripts run before the capture.
  std::string cmd = "timeout 90 " + chromium +
                    " --headless --disable-gpu --no-first-run --disable-background-networking"
                    " --disable-component-update --disable-sync --disable-default-apps --disable-extensions"
                    " --no-default-browser-check --hide-scrollbars --window-size=1280,900"
                    " --virtual-time-budget=3000 --user-data-dir=" + profile.string();
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) cmd += " --no-sandbox";
  // Only the URL is quoted for the shell, so the paths must hold no spaces or shell characters.
  // The log is overwritten by each run and describes the latest one only.
  cmd += " " + mode + " '" + url + "' >" + out.string() + " 2>" + (work / "chromium.log").string();
  return std::system(cmd.c_str()) == 0;
}

struct Image {
  unsigned width = 0, height = 0, channels = 0;
  std::vector<unsigned char> pixels;  // rows of width * channels bytes
  // Rows lie one after another: with width 1280 and 3 channels, pixel (5, 2) starts at byte (2 *
  // 1280 + 5) * 3 = 7695. Alpha, if present, is left out.
  std::array<unsigned char, 3> rgb(unsigned x, unsigned y) const {
    const unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * channels];
    return {p[0], p[1], p[2]};
  }
};

// PNG integers are big-endian. Each char goes through uint8_t first, or a byte of 0x80 and above
// would be sign-extended into the higher bits.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

// Decodes the 8-bit RGB or RGBA, non-interlaced PNGs that Chromium writes.
std::optional<Image> decode_png(const std::string& png) {
  // 33 bytes are the 8-byte signature and a whole IHDR chunk: length, type, 13 bytes of data and
  // CRC.
  if (png.size() < 33 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  Image img;
  std::string idat;
  // A chunk is its data plus 12 bytes for length, type and CRC. The CRC is not checked, and chunks
  // other than IHDR and IDAT are stepped over.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(png, at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + len > png.size()) return std::nullopt;
    const std::string data = png.substr(at + 8, len);
    if (type == "IHDR") {
      img.width = be32(data, 0);
      img.height = be32(data, 4);
      if (data[8] != 8 || data[12] != 0) return std::nullopt;
      if (data[9] == 2) img.channels = 3;
      else if (data[9] == 6) img.channels = 4;
      else return std::nullopt;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream and can only be inflated once joined in
      // order.
      idat += data;
    }
    at += 12 + len;
  }
  const std::size_t stride = std::size_t(img.width) * img.channels;
  // Each row is preceded by one filter byte: 1280 by 900 in RGB inflates to (3840 + 1) * 900 =
  // 3456900 bytes, and any other length is rejected below.
  std::vector<unsigned char> raw((stride + 1) * img.height);
  uLongf raw_len = raw.size();
  if (img.channels == 0 ||
      uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      raw_len != raw.size())
    return std::nullopt;
  img.pixels.resize(stride * img.height);
  const unsigned bpp = img.channels;
  for (unsigned y = 0; y < img.height; ++y) {
    const unsigned char filter = raw[y * (stride + 1)];
    const unsigned char* in = &raw[y * (stride + 1) + 1];
    unsigned char* out = &img.pixels[y * stride];
    const unsigned char* prev = y ? &img.pixels[(y - 1) * stride] : nullptr;
    // Bytes are predicted from decoded neighbours: a to the left, b above, c above left, with 0
    // outside the image. Hence the order, top to bottom and left to right; stepping back bpp bytes
    // stays in the same colour channel.
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? out[i - bpp] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
      int pred = 0;
      switch (filter) {
        case 0: pred = 0; break;
        case 1: pred = a; break;
        case 2: pred = b; break;
        case 3: pred = (a + b) / 2; break;
        // Paeth picks the neighbour nearest to a + b - c, ties going to a, then b. With a=10,
        // b=20, c=12, p is 18, the distances are 8, 2 and 6, and b is used.
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return std::nullopt;
      }
      // The sum wraps modulo 256, as the format requires: 250 plus a prediction of 10 gives 4.
      out[i] = static_cast<unsigned char>(in[i] + pred);
    }
  }
  return img;
}

// Allows a difference of 6 in each channel: against a wanted 68, values from 62 to 74 pass.
bool near(std::array<unsigned char, 3> got, std::array<unsigned char, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int(got[i]) - int(want[i])) > 6) return false;
  return true;
}

constexpr std::array<unsigned char, 3> kDarkBg{0x0a, 0x0a, 0x0f}, kLightBg{0xf8, 0xf9, 0xfa}, kBrand{0x44, 0x34, 0xff};

// A styled page: the palette's background in the corner and a good number
// of brand-coloured pixels (icon, button, badges). An unstyled or empty page
// is white with none.
void expect_styled(const fs::path& shot) {
  auto img = decode_png(read_file(shot));
  // A failed ASSERT leaves only this helper; the test still goes on to its next page.
  ASSERT_TRUE(img) << "no readable screenshot at " << shot;
  ASSERT_GE(img->width, 800u);
  ASSERT_GE(img->height, 600u);
  const auto corner = img->rgb(5, img->height - 5);
  EXPECT_TRUE(near(corner, kDarkBg) || near(corner, kLightBg))
      << "background " << int(corner[0]) << "," << int(corner[1]) << "," << int(corner[2]);
  std::size_t brand = 0;
  // Samples every second pixel both ways: 1280 by 900 gives 288000 samples, so 500 hits stand for
  // about 2000 brand pixels.
  for (unsigned y = 0; y < img->height; y += 2)
    for (unsigned x = 0; x < img->width; x += 2)
      if (near(img->rgb(x, y), kBrand)) ++brand;
  EXPECT_GT(brand, 500u) << "brand-coloured pixels (of every fourth): " << brand;
}

}  // namespace

TEST(PagesInBrowser, LandingAndRepositoryPagesRender) {
  auto chromium = find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed";
  TempDir work;
  auto config = documents_test::base_config();
  config.base_path = "/relay";
  config.git_data_path = (work.path / "git").string();
  const std::string npub = vesk::config::testing::npub(1);
  // A bare directory with the repository's name is all the page gets; no git repository is
  // initialised in it.
  fs::create_directories(work.path / "git" / npub / "tools.git");
  Server server(config);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  const std::string reference = "ws%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port) + "%2Frelay";

  ASSERT_TRUE(run_chromium(*chromium, work.path, "--screenshot=" + (work.path / "landing.png").string(),
                           origin + "/relay/", work.path / "out.txt"))
      << read_file(work.path / "chromium.log");
  expect_styled(work.path / "landing.png");

  ASSERT_TRUE(run_chromium(*chromium, work.path, "--screenshot=" + (work.path / "repo.png").string(),
                           origin + "/relay/" + npub + "/tools.git", work.path / "out.txt"))
      << read_file(work.path / "chromium.log");
  expect_styled(work.path / "repo.png");

  // The scripts ran: the references name this server under its base path.
  ASSERT_TRUE(run_chromium(*chromium, work.path, "--dump-dom", origin + "/relay/" + npub + "/tools.git",
                           work.path / "repo.html"));
  const std::string dom = read_file(work.path / "repo.html");
  EXPECT_NE(dom.find("git clone nostr://" + npub + "/" + reference + "/tools"), std::string::npos) << dom;
  ASSERT_TRUE(run_chromium(*chromium, work.path, "--dump-dom", origin + "/relay/", work.path / "landing.html"));
  // The closing quote requires the reference to end right after the base path.
  EXPECT_NE(read_file(work.path / "landing.html").find("/relay/" + reference + "\""), std::string::npos);
}
