/*
 * Checks how 1280 x 720 video files, raw or YUV4MPEG2, become frames of interleaved Cb Y' Cr Y'
 * bytes. Most tests write a file under /tmp, open it with a limit on the number of frames, and
 * then compare single bytes of the frames or look for a telling part of the error or note. The
 * chroma interpolation and the header parser are called directly, without a file. Flat planes with
 * a different value for each component make a swapped or misplaced byte show up.
 */
#include "tools/camera-client/FrameFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace velmo::camera {
namespace {

constexpr int kW = 1280;
constexpr int kH = 720;
// Two bytes a pixel: 1,843,200 bytes a frame, in rows of 2560. Planar 4:2:2 takes the same number,
// 921,600 for Y' and 460,800 for each chroma plane.
constexpr std::size_t kFrame = 2 * kW * kH;

// Owns one file from construction to destruction. mkstemp needs its pattern to end in XXXXXX, so
// the suffix is added by renaming the file it made.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix) {
    char name[] = "/tmp/velmo-sender-test-XXXXXX";
    const int fd = mkstemp(name);
    ::close(fd);
    path_ = std::string(name) + suffix;
    std::rename(name, path_.c_str());
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }
  // Replaces the whole contents; the stream is closed on return, so the bytes can be read as soon
  // as the call is over.
  void write(const std::string& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::string path_;
};

// One frame's planes in file order, Y' then Cb then Cr, each filled with one value. Chroma is half
// as wide as luma; chromaRows is kH for 4:2:2 and kH / 2 for 4:2:0.
std::string planar(int chromaRows, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  std::string frame(static_cast<std::size_t>(kW) * kH, static_cast<char>(y));
  frame += std::string(static_cast<std::size_t>(kW / 2) * chromaRows, static_cast<char>(cb));
  frame += std::string(static_cast<std::size_t>(kW / 2) * chromaRows, static_cast<char>(cr));
  return frame;
}

TEST(FrameFile, RawUyvyFramesAreMappedAndLoop) {
  TempFile file(".uyvy");
  file.write(std::string(kFrame, '\x11') + std::string(kFrame, '\x22') + "tail");
  std::string error;
  std::string note;
  const auto frames = FrameFile::open(file.path(), 10, &error, &note);
  ASSERT_TRUE(frames) << error;
  EXPECT_EQ(frames->frameCount(), 2U);
  EXPECT_EQ(frames->frame(0)[0], 0x11);
  EXPECT_EQ(frames->frame(1)[kFrame - 1], 0x22);
  // With two frames, index 2 comes round to frame 0.
  EXPECT_EQ(frames->frame(2)[0], 0x11);
  EXPECT_NE(note.find("4 bytes"), std::string::npos) << note;
}

TEST(FrameFile, RawFileSmallerThanAFrameIsRefused) {
  TempFile file(".uyvy");
  file.write("short");
  std::string error;
  EXPECT_FALSE(FrameFile::open(file.path(), 10, &error));
  EXPECT_NE(error.find("less than one"), std::string::npos) << error;
}

TEST(FrameFile, MissingFileIsRefused) {
  std::string error;
  EXPECT_FALSE(FrameFile::open("/nonexistent/velmo.y4m", 10, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

TEST(FrameFile, Y4m422IsRepackedTo2vuy) {
  TempFile file(".y4m");
  // The second FRAME line carries a parameter, so its pixels are found only if the line is read up
  // to its newline rather than taken as a fixed six bytes.
  file.write("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C422\nFRAME\n" + planar(kH, 100, 50, 200) + "FRAME Ixyz\n" +
             planar(kH, 101, 51, 201));
  std::string error;
  const auto frames = FrameFile::open(file.path(), 10, &error);
  ASSERT_TRUE(frames) << error;
  ASSERT_EQ(frames->frameCount(), 2U);
  const auto f = frames->frame(1);
  EXPECT_EQ(f[0], 51);
  EXPECT_EQ(f[1], 101);
  EXPECT_EQ(f[2], 201);
  EXPECT_EQ(f[3], 101);
  // The first byte of the last pixel pair, its Cb: the packing must reach the end of the frame.
  EXPECT_EQ(f[kFrame - 4], 51);
}

TEST(FrameFile, Y4m420IsUpsampled) {
  // A header without a C tag counts as 4:2:0 too. The planes are flat, so the same bytes are
  // expected whatever the variant.
  for (const std::string colourSpace : {"", " C420", " C420jpeg", " C420paldv", " C420mpeg2"}) {
    TempFile file(".y4m");
    file.write("YUV4MPEG2 W1280 H720 F60:1" + colourSpace + "\nFRAME\n" + planar(kH / 2, 90, 60, 180));
    std::string error;
    const auto frames = FrameFile::open(file.path(), 10, &error);
    ASSERT_TRUE(frames) << colourSpace << ": " << error;
    const auto f = frames->frame(0);
    EXPECT_EQ(f[0], 60);
    EXPECT_EQ(f[1], 90);
    EXPECT_EQ(f[2], 180);
    EXPECT_EQ(f[kFrame - 2], 180);
  }
}

TEST(FrameFile, Y4m420ChromaIsInterpolatedBetweenRows) {
  std::vector<std::uint8_t> y(static_cast<std::size_t>(kW) * kH, 50);
  std::vector<std::uint8_t> cb(static_cast<std::size_t>(kW / 2) * (kH / 2), 0);
  std::vector<std::uint8_t> cr(cb.size(), 128);
  // Entries 640 to 1279 are chroma row 1; the other rows stay 0.
  for (std::size_t i = static_cast<std::size_t>(kW / 2); i < 2 * static_cast<std::size_t>(kW / 2); ++i)
    cb[i] = 200;  // chroma row 1
  std::vector<std::uint8_t> out(kFrame);
  FrameFile::packPlanar420(y.data(), cb.data(), cr.data(), out.data());
  // The first byte of a row is its first Cb. Adding 2 before the division rounds to nearest: row 1
  // gives 202 / 4 = 50, rows 2 and 3 give 602 / 4 = 150.
  EXPECT_EQ(out[0 * 2560], 0);                      // row 0: chroma rows 0 and 0
  EXPECT_EQ(out[1 * 2560], (3 * 0 + 200 + 2) / 4);  // row 1: 3/4 row 0, 1/4 row 1
  EXPECT_EQ(out[2 * 2560], (3 * 200 + 0 + 2) / 4);  // row 2: 3/4 row 1, 1/4 row 0
  EXPECT_EQ(out[3 * 2560], (3 * 200 + 0 + 2) / 4);  // row 3: 3/4 row 1, 1/4 row 2
}

TEST(FrameFile, UnsupportedY4mIsRefusedClearly) {
  struct Case {
    std::string header;
    std::string expected;
  };
  // C420p10 begins like a supported name, so matching only the prefix would let it through. The
  // last header is acceptable, but no frame follows it.
  for (const auto& c :
       {Case{"YUV4MPEG2 W1280 H720 C444\n", "C444"}, Case{"YUV4MPEG2 W640 H480 C420\n", "640x480"},
        Case{"YUV4MPEG2 W1280 H720 Cmono\n", "Cmono"}, Case{"YUV4MPEG2 W1280 H720 C420p10\n", "C420p10"},
        Case{"YUV4MPEG2 W1280 H720 C422\n", "no complete frame"}}) {
    TempFile file(".y4m");
    file.write(c.header);
    std::string error;
    EXPECT_FALSE(FrameFile::open(file.path(), 10, &error)) << c.header;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
  }
}

TEST(FrameFile, Y4mHeaderGivesThePlanesOfAFrame) {
  struct Case {
    std::string header;
    std::string colourSpace;
    std::size_t planeBytes;  // 0: refused
  };
  // The header comes here without its YUV4MPEG2 word. Tags may stand in either order, a missing C
  // gives 420jpeg, and 4:2:0 planes take 1,382,400 bytes, three quarters of kFrame.
  for (const auto& c :
       {Case{"W1280 H720 F30:1 Ip A1:1 C422", "422", kFrame}, Case{"W1280 H720 F30:1", "420jpeg", kFrame * 3 / 4},
        Case{"H720 W1280 C420mpeg2 XYSCSS=420MPEG2", "420mpeg2", kFrame * 3 / 4}, Case{"W1280 H72 C422", "", 0},
        Case{"W1280 H720 C411", "", 0}, Case{"", "", 0}}) {
    std::string why;
    const auto format = FrameFile::parseY4mHeader(c.header, &why);
    if (c.planeBytes == 0) {
      EXPECT_FALSE(format) << c.header;
      EXPECT_FALSE(why.empty()) << c.header;
      continue;
    }
    ASSERT_TRUE(format) << c.header << ": " << why;
    EXPECT_EQ(format->colourSpace, c.colourSpace);
    EXPECT_EQ(format->planeBytes, c.planeBytes);
  }
}

TEST(FrameFile, Y4mFramesAreCapped) {
  TempFile file(".y4m");
  std::string content = "YUV4MPEG2 W1280 H720 C420\n";
  // Three frames are written against a limit of 2, so opening still succeeds and the note tells
  // that only the first ones are used.
  for (int i = 0; i < 3; ++i) content += "FRAME\n" + planar(kH / 2, static_cast<std::uint8_t>(20 + i), 128, 128);
  file.write(content);
  std::string error;
  std::string note;
  const auto frames = FrameFile::open(file.path(), 2, &error, &note);
  ASSERT_TRUE(frames) << error;
  EXPECT_EQ(frames->frameCount(), 2U);
  EXPECT_NE(note.find("first 2"), std::string::npos) << note;
}

}  // namespace
}  // namespace velmo::camera
