// velmo-camera's commands against a test camera service in this process.

#include "tools/velmo-camera/CameraTool.h"

#include <gtest/gtest.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/support/Eventually.h"
#include "tests/tools/velmo-camera/FakeCamera.h"
#include "tools/camera-client/FrameFile.h"
#include "tools/camera-client/FrameStamp.h"
#include "tools/camera-client/PixelConversion.h"

namespace velmo::camera::test {
namespace {

// A memory stream whose text can be read after each use.
class Captured {
 public:
  Captured() : file_(open_memstream(&data_, &size_)) {}
  // The stream has to be closed first, because it may still write to the buffer until then. The
  // buffer itself belongs to the caller of open_memstream and needs its own free.
  ~Captured() {
    std::fclose(file_);
    std::free(data_);
  }
  // The stream holds the addresses of data_ and size_, so a copy would share the stream and free
  // the same buffer twice.
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;
  std::FILE* file() const { return file_; }
  // data_ and size_ are up to date only after a flush, and the next write may move the buffer, so
  // the text is returned as a copy. It holds everything written so far.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  // Both must stay declared before file_. Members are initialised in this order, and
  // open_memstream may fill them in at once; declared later, they would be reset to null and 0
  // afterwards.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Opens at the end, so that the position is the file's size, then goes back to read it in one go.
// A file that can't be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Png {
  png_uint_32 width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  // Rows follow each other without padding, 3 bytes a pixel: in a picture 1280 wide, pixel (3, 3)
  // starts at byte 3 * (3 * 1280 + 3) = 11529. The caller keeps x and y within the picture.
  Rgb at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + 3 * (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x));
    return {p[0], p[1], p[2]};
  }
};

std::optional<Png> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  // Set between the two read calls: libpng then converts whatever the file holds to 8-bit RGB, and
  // PNG_IMAGE_SIZE below counts 3 bytes a pixel.
  image.format = PNG_FORMAT_RGB;
  Png png{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, which Png::at relies on.
  if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) return std::nullopt;
  return png;
}

// 4:2:2 has one luma byte a pixel and two chroma planes of half that size, so 2 bytes a pixel in
// total: 1843200 for 1280x720.
constexpr std::size_t kFrameBytes = 2 * kWidth * kHeight;
const std::string kHeader = "YUV4MPEG2 W1280 H720 F60:1 Ip A1:1 C422\n";

// Runs the tool's commands in this process against a FakeCamera, with output and errors captured
// separately. A test first calls startCamera, unless it wants no service, then run, and then reads
// out_ and err_.
class CameraToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/velmo-camera-out-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    outDir_ = pattern;
    // No plug-in cameras here: only the test camera service.
    ::setenv("VELMO_PLATFORM_PLUGINS_DIR", (outDir_ + "/PlugIns").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(outDir_); }

  // The letters of the cycle are the pictures sent in turn, over and over: L a new live frame, C a
  // card, R the newest live frame again, O the one before it. The service is up when this returns,
  // but pictures flow only once a client starts the stream.
  void startCamera(const std::string& cycle) { camera_ = std::make_unique<FakeCamera>(cycle); }

  // Adds the test service's bundle identifier, so that the tool doesn't look for its default one.
  // Tests that give --socket use runWithoutAddress instead.
  int run(std::vector<std::string> args) {
    args.push_back("--bundle");
    args.push_back(kBundle);
    return runWithoutAddress(std::move(args));
  }
  int runWithoutAddress(const std::vector<std::string>& args) {
    ToolIo io{out_.file(), err_.file(), false, &stop_};
    return runCameraTool(args, io);
  }

  std::unique_ptr<FakeCamera> camera_;
  std::string outDir_;
  Captured out_, err_;
  // Atomic because a test may set it from FakeCamera's sending thread while the tool runs on the
  // test's thread.
  std::atomic<bool> stop_{false};
};

TEST_F(CameraToolTest, ListShowsTheDeviceItsStreamFormatsAndProperties) {
  startCamera("L");
  ASSERT_EQ(run({"list"}), 0) << err_.text();
  const std::string text = out_.text();
  for (const char* line :
       {"device \"Camera (Velmo Rooom Device)\"\n", "  model:      VelmoRoomDevice Model\n", "  transport:  'virt'\n",
        "  stream \"VelmoRoomDevice.Video\"\n", "    direction:  source, clock host time\n",
        "    format 0:   '2vuy' 1280x720, 60.00 to 60.00 fps\n", "    active format index: 0\n",
        "    frame duration:      1/60 s (60.00 fps)\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "in:\n" << text;
  }
  // FakeCamera makes a new UUID each time, so only the shape of the id can be checked.
  EXPECT_TRUE(std::regex_search(text, std::regex("  id:         [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-")));
}

TEST_F(CameraToolTest, NoServiceSaysWhereAndWhatToCheck) {
  const std::string socket = outDir_ + "/nobody.camera";
  EXPECT_EQ(runWithoutAddress({"list", "--socket", socket}), 1);
  EXPECT_EQ(err_.text(), "velmo-camera: no camera service at " + socket +
                             ": No such file or directory \u2014 is the camera extension running?\n");
  EXPECT_EQ(runWithoutAddress({"record", "--frames", "1", "-o", outDir_ + "/x.y4m", "--socket", socket}), 1);
  // The output file must not be created before the camera is reached, or a failed run would leave
  // an empty one behind.
  EXPECT_FALSE(std::filesystem::exists(outDir_ + "/x.y4m"));
}

TEST_F(CameraToolTest, RecordKeepsLiveFramesExactAndConvertsCardsToLimitedRange) {
  startCamera("LLLC");
  const std::string path = outDir_ + "/rec.y4m";
  ASSERT_EQ(run({"record", "--frames", "12", "-o", path}), 0) << err_.text();
  // The service may handle the stop after the tool has returned, so the count is waited for and
  // not read once.
  EXPECT_TRUE(velmo::test::eventually([&] { return camera_->stops() == 1; }));

  const std::string file = readFile(path);
  // Each frame is the 6 bytes of "FRAME\n" plus the planes. With the 40-byte header, 12 frames
  // make 40 + 12 * 1843206 = 22118512 bytes.
  ASSERT_EQ(file.size(), kHeader.size() + 12 * (6 + kFrameBytes));
  ASSERT_EQ(file.substr(0, kHeader.size()), kHeader);
  int live = 0, cards = 0;
  std::int64_t lastCounter = -1;
  std::vector<std::uint8_t> packed(kFrameBytes);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::size_t at = kHeader.size() + i * (6 + kFrameBytes);
    ASSERT_EQ(file.substr(at, 6), "FRAME\n");
    // The planes lie one after the other: 921600 bytes of luma, then 460800 each of Cb and Cr.
    const auto* y = reinterpret_cast<const std::uint8_t*>(file.data() + at + 6);
    const auto* cb = y + kWidth * kHeight;
    const auto* cr = cb + kWidth * kHeight / 2;
    // Packed back to '2vuy' by the sender's own Y4M reader, a live frame must
    // be the very frame that was sent.
    camera::FrameFile::packPlanar422(y, cb, cr, packed.data());
    // Only live frames carry a stamp, so whether one can be decoded tells the two kinds apart.
    if (const auto stamp = camera::FrameStamp::decode2vuy(packed)) {
      ++live;
      // Counters must rise but may skip: cards use up numbers as well, and the client may miss
      // frames.
      EXPECT_GT(static_cast<std::int64_t>(stamp->frameCounter), lastCounter);
      lastCounter = stamp->frameCounter;
      EXPECT_NE(stamp->frameCounter % 4, 3u);  // position 3 of the cycle is a card
      // The stamp holds both inputs of liveFrame, so the whole expected picture can be rebuilt and
      // compared byte for byte.
      EXPECT_TRUE(packed == liveFrame(stamp->frameCounter, stamp->sendTimeNanos)) << "live frame differs";
      continue;
    }
    ++cards;
    // Wrong bytes are summed and checked once, since an expectation for each would flood the log.
    // Full-range 255 must become luma 235 and 0 become 16, and both have neutral chroma, 128.
    std::size_t wrong = 0;
    for (int row = 0; row < kHeight; ++row) {
      for (int x = 0; x < kWidth; ++x) {
        const bool white = x >= kBoxLeft && x < kBoxRight && row >= kBoxTop && row < kBoxBottom;
        wrong += y[row * kWidth + x] != (white ? 235 : 16);
      }
      for (int x = 0; x < kWidth / 2; ++x) {
        wrong += cb[row * kWidth / 2 + x] != 128;
        wrong += cr[row * kWidth / 2 + x] != 128;
      }
    }
    EXPECT_EQ(wrong, 0u) << "card bytes off";
  }
  // The recording may begin anywhere in the cycle and miss pictures, so the exact split isn't
  // fixed. The summary must still agree with the kinds counted in the file.
  EXPECT_GE(live, 1);
  EXPECT_GE(cards, 1);
  EXPECT_NE(out_.text().find("wrote " + path + ": 12 frames (" + std::to_string(live) + " live, " +
                             std::to_string(cards) + " status cards)"),
            std::string::npos)
      << out_.text();
  EXPECT_NE(err_.text().find("recording " + path + ": 12 frames"), std::string::npos) << err_.text();
}

TEST_F(CameraToolTest, StopRequestEndsTheRecordingWithACompleteFile) {
  startCamera("LC");
  // This record has no limit, so only the flag ends it. The callback runs on the camera's sending
  // thread and must be set before run, which blocks until the recording is over.
  camera_->onSent([this](std::uint64_t sent) {
    if (sent == 20) stop_ = true;
  });
  const std::string path = outDir_ + "/cut.y4m";
  ASSERT_EQ(run({"record", "-o", path}), 0) << err_.text();
  EXPECT_TRUE(velmo::test::eventually([&] { return camera_->stops() == 1; }));
  const std::string file = readFile(path);
  ASSERT_GE(file.size(), kHeader.size());
  EXPECT_EQ(file.substr(0, kHeader.size()), kHeader);
  // No partial frame may be left at the end. How many whole frames were written before the stop
  // depends on timing.
  EXPECT_EQ((file.size() - kHeader.size()) % (6 + kFrameBytes), 0u);
  // Searching backwards from position 0 tests for a prefix; the frame counts after it vary.
  EXPECT_EQ(out_.text().rfind("interrupted, wrote " + path + ": ", 0), 0u) << out_.text();
}

TEST_F(CameraToolTest, SnapshotOfALiveFrameIsRgbAndNamesTheFrame) {
  startCamera("CCL");
  const std::string path = outDir_ + "/live.png";
  ASSERT_EQ(run({"snapshot", "--live", "-o", path}), 0) << err_.text();
  std::smatch match;
  const std::string text = out_.text();
  ASSERT_TRUE(
      std::regex_match(text, match, std::regex("saved live frame '2vuy' 1280x720, frame #([0-9]+) to " + path + "\n")))
      << text;
  // The stamp's counter is the picture's index, so with "CCL" live frames have numbers 2, 5, 8 and
  // so on.
  EXPECT_EQ(std::stoul(match[1]) % 3, 2u);  // the cycle's live position
  const auto png = readPng(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280u);
  EXPECT_EQ(png->height, 720u);
  // x = 100 lies in the red left half of liveFrame and x = 1000 in the grey right half. Grey luma
  // 126 becomes (126 - 16) * 255 / 219, rounded to 128.
  EXPECT_EQ(png->at(100, 300), (Rgb{255, 0, 0}));
  EXPECT_EQ(png->at(1000, 300), (Rgb{128, 128, 128}));
  EXPECT_EQ(png->at(3, 3), (Rgb{255, 255, 255}));  // marker bit 0 is 1
  EXPECT_EQ(png->at(11, 3), (Rgb{0, 0, 0}));       // marker bit 1 is 0
  EXPECT_TRUE(velmo::test::eventually([&] { return camera_->stops() == 1; }));
}

TEST_F(CameraToolTest, SnapshotOfACardShowsItsBlackAndWhite) {
  startCamera("LLLC");
  const std::string path = outDir_ + "/card.png";
  ASSERT_EQ(run({"snapshot", "--card", "-o", path}), 0) << err_.text();
  EXPECT_EQ(out_.text(), "saved status card 'BGRA' 1280x720 to " + path + "\n");
  const auto png = readPng(path);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 1280u);
  EXPECT_EQ(png->height, 720u);
  EXPECT_EQ(png->at(10, 10), (Rgb{0, 0, 0}));
  EXPECT_EQ(png->at(640, 360), (Rgb{255, 255, 255}));
  // The last column before the box must still be black, which catches a picture shifted or smeared
  // by one pixel.
  EXPECT_EQ(png->at(kBoxLeft - 1, 360), (Rgb{0, 0, 0}));
}

TEST_F(CameraToolTest, SnapshotGivesUpWhenTheWantedKindNeverComes) {
  startCamera("L");
  const std::string path = outDir_ + "/none.png";
  // The cycle "L" holds no card, so only the timeout can end this run.
  EXPECT_EQ(run({"snapshot", "--card", "--timeout", "0.5", "-o", path}), 1);
  // Only the beginning is compared, because the number of frames seen after "(saw " depends on
  // timing.
  EXPECT_EQ(err_.text().rfind("velmo-camera: no status card from the camera within 0.5 s (saw ", 0), 0u) << err_.text();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(velmo::test::eventually([&] { return camera_->stops() == 1; }));
}

// Finds the first "key": number in the text, with exactly one space after the colon. Gives nullopt
// when the key is absent or its value doesn't start as a number, such as the object under
// latency_ms. The key goes into the pattern unescaped.
std::optional<double> jsonNumber(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\": (-?[0-9.]+)"))) return std::nullopt;
  return std::stod(m[1]);
}

TEST_F(CameraToolTest, StatsCountLiveFramesAndCardsAndMeasureStampedLatency) {
  startCamera("LLLC");
  ASSERT_EQ(run({"stats", "--frames", "40", "--json"}), 0) << err_.text();
  const std::string json = out_.text();
  ASSERT_EQ(json.front(), '{') << json;
  EXPECT_EQ(jsonNumber(json, "frames"), 40);
  const auto live = jsonNumber(json, "live");
  const auto cards = jsonNumber(json, "cards");
  ASSERT_TRUE(live && cards);
  EXPECT_EQ(*live + *cards, 40);
  // Without misses, 40 pictures of "LLLC" are 30 live frames and 10 cards. The lower bounds leave
  // room for pictures the client misses.
  EXPECT_GE(*live, 20);
  EXPECT_GE(*cards, 5);
  EXPECT_EQ(jsonNumber(json, "stamped"), live);
  const auto latency = std::regex_search(json, std::regex("\"latency_ms\": \\{\"median\": [0-9]"));
  EXPECT_TRUE(latency) << json;
  EXPECT_GT(jsonNumber(json, "fps").value_or(0), 0);
  // Frames the client misses are no disorder.
  EXPECT_EQ(jsonNumber(json, "out_of_order"), 0);
  EXPECT_EQ(jsonNumber(json, "repeated"), 0);
  EXPECT_TRUE(velmo::test::eventually([&] { return camera_->stops() == 1; }));
}

TEST_F(CameraToolTest, StatsCountLiveFramesShownOutOfOrderOrTwice) {
  // Per cycle: two new frames, the newest again, the one before it again.
  startCamera("LLROC");
  // The first cycle, indexes 0 to 4, shows counters 0, 1, 1, 0 and then a card. The step from 1
  // back to 0 is the one out of order; the second 1 and the second 0 are the two repeats. The next
  // cycle shows 5, 6, 6, 5.
  ASSERT_EQ(run({"stats", "--frames", "50", "--json"}), 0) << err_.text();
  const std::string json = out_.text();
  const auto outOfOrder = jsonNumber(json, "out_of_order");
  const auto repeated = jsonNumber(json, "repeated");
  const auto cards = jsonNumber(json, "cards");
  ASSERT_TRUE(outOfOrder && repeated && cards) << json;
  // Each cycle holds one card, one frame out of order and two repeats; a
  // sample this client misses can only take some away.
  EXPECT_GE(*outOfOrder, 1) << json;
  // The extra 1 covers a count that ends inside a cycle, after its out-of-order frame but before
  // its card.
  EXPECT_LE(*outOfOrder, *cards + 1) << json;
  EXPECT_GE(*repeated, *outOfOrder) << json;
  EXPECT_LE(*repeated, 2 * (*cards + 1)) << json;
}

TEST_F(CameraToolTest, StatsWithoutJsonPrintASummaryLine) {
  // Nothing but cards means no stamps, so this also covers the summary's wording when there is no
  // latency to measure.
  startCamera("C");
  ASSERT_EQ(run({"stats", "--frames", "5"}), 0) << err_.text();
  EXPECT_TRUE(
      std::regex_search(out_.text(),
                        std::regex(
                            "total 5 frames in [0-9.]+ s: [0-9.]+ fps \\| .*latency n/a "
                            "\\(no stamped frames\\) \\| 0 live, 5 cards \\| dropped by service [0-9]+, missed [0-9]+ "
                            "\\| out of order 0, repeated 0\n")))
      << out_.text();
}

}  // namespace
}  // namespace velmo::camera::test
