/*
 * Tests frame building, length coding, request splitting, Log-name matching and both frame readers
 * against ScriptedSource, an in-memory stream that replays fixed steps. Expected frames are
 * written as Le(n) plus a literal body, so each test spells out the exact bytes on the wire.
 * Reader tests feed frames in pieces, with stalls or with bad lengths, and check whether the
 * reader accepts the frame, skips it or ends.
 */
#include "channels/pipe_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

namespace parvel {
namespace {

using namespace std::string_literals;

/// A scripted byte stream: each step hands out bytes (at most what the reader asks for),
/// or reports a time-out; after the last step the stream is closed.
class ScriptedSource : public FrameSource {
 public:
  // A step with timeout set gives one kTimeout and is then dropped. Otherwise its bytes may be
  // handed out over several reads.
  struct Step {
    std::string bytes;
    bool timeout = false;
  };
  explicit ScriptedSource(std::vector<Step> steps)
      : steps_(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end())) {}
  // The timeout argument is ignored: a stall is only what the script says. Once no steps remain,
  // every read reports kClosed.
  IoResult Read(void* buf, size_t size, int) override {
    ++reads;
    if (steps_.empty()) return {IoStatus::kClosed, 0, 0};
    Step& s = steps_.front();
    if (s.timeout) {
      steps_.pop_front();
      return {IoStatus::kTimeout, 0, 0};
    }
    // A step is split when the reader asks for less. Example: a 6-byte step read 4 bytes at a time
    // gives 4 bytes, then 2, and only then is the step popped.
    size_t n = std::min(size, s.bytes.size() - offset_);
    std::memcpy(buf, s.bytes.data() + offset_, n);
    offset_ += n;
    if (offset_ == s.bytes.size()) {
      steps_.pop_front();
      offset_ = 0;
    }
    return {IoStatus::kOk, n, 0};
  }
  int reads = 0;

 private:
  std::deque<Step> steps_;
  size_t offset_ = 0;
};

// Gives the 4 wire bytes of a length, so frames can be written as Le(n) + body.
std::string Le(int32_t length) {
  char b[4];
  EncodeLength(length, b);
  return std::string(b, 4);
}

ScriptedSource::Step Bytes(std::string b) { return {std::move(b), false}; }
ScriptedSource::Step Stall() { return {"", true}; }

TEST(PipeFrames, RequestFrameLayoutAndNulsCannotShiftArguments) {
  // 13 = "Save" 4 + NUL + "a/b" 3 + NUL + "xyz" 3 + NUL.
  EXPECT_EQ(BuildRequestFrame("Save", "a/b", "xyz"), Le(13) + "Save\0a/b\0xyz\0"s);
  EXPECT_EQ(BuildRequestFrame("", "", ""), Le(3) + "\0\0\0"s);
  // An argument holding a NUL would otherwise become the second argument on the server.
  EXPECT_EQ(BuildRequestFrame("SetCookie", "k\0evil"s, "v"), Le(14) + "SetCookie\0k\0v\0"s);
  EXPECT_EQ(BuildTextFrame(""), Le(1) + "\0"s);
  EXPECT_EQ(BuildTextFrame("~1sync"), Le(7) + "~1sync\0"s);
  // The text is cut at its NUL, so only "ab" and the terminator are sent: L = 3.
  EXPECT_EQ(BuildTextFrame("ab\0cd"s), Le(3) + "ab\0"s);
}

TEST(PipeFrames, LengthIsSignedLittleEndian) {
  // Low byte first: 0x04 in the top byte gives 4 * 2^24 = 67108864, which equals kServerMaxFrame.
  const unsigned char bytes[4] = {0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(DecodeLength(bytes), 67108864);
  const unsigned char negative[4] = {0xff, 0xff, 0xff, 0xff};
  // All four bytes 0xff decode as signed, giving -1 rather than a huge unsigned size.
  EXPECT_EQ(DecodeLength(negative), -1);
  // 258 = 0x0102, so 0x02 comes first.
  EXPECT_EQ(Le(258), "\x02\x01\0\0"s);
}

TEST(PipeFrames, SplitRequestBodyByNulCount) {
  struct Case {
    std::string body;
    PipeRequest want;
  } cases[] = {
      {"Version", {"Version", "", ""}},                         // no NUL
      {"GetCookie\0userid"s, {"GetCookie", "userid", ""}},       // one NUL
      {"Save\0a/b\0hello"s, {"Save", "a/b", "hello"}},           // two NULs, unterminated
      {"Save\0a/b\0hello\0"s, {"Save", "a/b", "hello"}},         // the client's own form
      {"A\0b\0c\0extra\0"s, {"A", "b", "c"}},                    // more parts are ignored
      {"\0\0\0"s, {"", "", ""}},
      {"x\0"s, {"x", "", ""}},
      {"A\0the longest part\0b\0"s, {"A", "the longest part", "b"}},  // kept in the body's buffer
  };
  for (const Case& c : cases) {
    // Both forms: copied out of a view, and kept in the body's own buffer.
    for (PipeRequest got : {SplitRequestBody(std::string_view(c.body)), SplitRequestBody(std::string(c.body))}) {
      EXPECT_EQ(got.name, c.want.name) << c.body;
      EXPECT_EQ(got.first, c.want.first) << c.body;
      EXPECT_EQ(got.second, c.want.second) << c.body;
    }
  }
}

TEST(PipeFrames, LogCallIgnoresLetterCaseOnly) {
  for (const char* name : {"Log", "log", "LOG", "lOg"}) EXPECT_TRUE(IsLogCall(name)) << name;
  // Only letter case is ignored. Extra or missing characters, and a digit or control byte in a
  // letter's place, do not match.
  for (const char* name : {"Logs", "Lo", "", "Lo\x07", "L0g"}) EXPECT_FALSE(IsLogCall(name)) << name;
}

TEST(PipeFrames, ServerReaderAcceptsFramesInPiecesAndAcrossStalls) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  std::string frame = BuildRequestFrame("Load", "img/a.png", "");
  // The stalls come after 2 of the 4 length bytes. The length is waited for without limit, so they
  // do not end the read. The rest of the frame then arrives in two uneven pieces.
  ScriptedSource source({Bytes(frame.substr(0, 2)), Stall(), Stall(), Bytes(frame.substr(2, 5)),
                         Bytes(frame.substr(7)), Bytes(BuildRequestFrame("Version", "", ""))});
  PipeRequest r;
  ASSERT_TRUE(ReadRequestFrame(source, stop, t, &r));
  EXPECT_EQ(r.name, "Load");
  EXPECT_EQ(r.first, "img/a.png");
  ASSERT_TRUE(ReadRequestFrame(source, stop, t, &r));
  EXPECT_EQ(r.name, "Version");
  // The script is used up, so Read reports kClosed and the reader returns false.
  EXPECT_FALSE(ReadRequestFrame(source, stop, t, &r));  // end of stream
}

TEST(PipeFrames, ServerReaderEndsTheConnection) {
  PipeTimings t;
  struct Case {
    const char* what;
    std::vector<ScriptedSource::Step> steps;
  } cases[] = {
      {"L = 0", {Bytes(Le(0) + "Version\0\0\0"s)}},
      {"L negative", {Bytes(Le(-5) + "Version\0\0\0"s)}},
      {"L above 64 MiB", {Bytes(Le(kServerMaxFrame + 1) + "Version\0\0\0"s)}},
      {"short length", {Bytes("\x05\0"s)}},
      {"body stalls", {Bytes(Le(10) + "Vers"), Stall(), Bytes("ion\0\0\0"s)}},
      {"body ends early", {Bytes(Le(10) + "Vers")}},
      {"nothing", {}},
  };
  for (auto& c : cases) {
    std::atomic<bool> stop{false};
    ScriptedSource source(c.steps);
    PipeRequest r;
    EXPECT_FALSE(ReadRequestFrame(source, stop, t, &r)) << c.what;
  }
}

TEST(PipeFrames, ServerReaderAcceptsTheLargestFrame) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  // Exactly L = kServerMaxFrame is accepted. The NUL at body offset 3 makes "xxx" the name.
  std::string frame = Le(kServerMaxFrame) + std::string(kServerMaxFrame, 'x');
  frame[4 + 3] = '\0';
  std::vector<ScriptedSource::Step> steps;
  steps.push_back(Bytes(std::move(frame)));
  ScriptedSource source(std::move(steps));
  PipeRequest r;
  ASSERT_TRUE(ReadRequestFrame(source, stop, t, &r));
  EXPECT_EQ(r.name, "xxx");
  // kServerMaxFrame - 3 name bytes - 1 NUL. The body holds no other NUL, so all of the rest
  // becomes the first argument.
  EXPECT_EQ(r.first.size(), static_cast<size_t>(kServerMaxFrame - 4));
}

TEST(PipeFrames, ServerReaderHoldsLargeBodiesInTheBudgetUntilReleased) {
  PipeTimings t;
  // Shortened so that the budget and body waits fail after 20 ms.
  t.serverBodyReadMs = 20;
  std::atomic<bool> stop{false};
  // The body is 4 + 1 + 1 + 1 + 200000 + 1 = 200008 bytes. That is above the 64 KiB that goes
  // uncounted, so it is taken from the budget.
  const std::string big = BuildRequestFrame("Save", "f", std::string(200000, 'x'));
  const size_t bigBody = big.size() - 4;
  // 300000 bytes hold one such body (200008) but not two (400016).
  RequestBudget budget(300000);
  BudgetGrant grant;
  PipeRequest r;
  {
    ScriptedSource source({Bytes(big)});
    ASSERT_TRUE(ReadRequestFrame(source, stop, t, &r, &budget, &grant));
    EXPECT_EQ(r.second.size(), 200000u);
    // The grant is still held after the read returns, so the body's bytes stay counted.
    EXPECT_EQ(budget.InUse(), bigBody);
  }
  {
    // A second large body finds no room while the first is held: that connection ends.
    ScriptedSource source({Bytes(big)});
    BudgetGrant other;
    // This body needs 200008 bytes, but only 99992 are free. The reader waits serverBodyReadMs (20
    // ms) and then fails.
    EXPECT_FALSE(ReadRequestFrame(source, stop, t, &r, &budget, &other));
    // Small bodies are never counted and never wait.
    ScriptedSource small({Bytes(BuildRequestFrame("Version", "", ""))});
    ASSERT_TRUE(ReadRequestFrame(small, stop, t, &r, &budget, &other));
    EXPECT_EQ(r.name, "Version");
  }
  // Releasing the first grant returns its 200008 bytes.
  grant.Release();
  EXPECT_EQ(budget.InUse(), 0u);
  // A body that stops arriving gives its bytes back; one larger than the whole budget is refused.
  ScriptedSource stalled({Bytes(big.substr(0, 1000))});
  // Only 996 body bytes arrive before the stream closes. The bytes taken for the body are returned
  // on failure.
  EXPECT_FALSE(ReadRequestFrame(stalled, stop, t, &r, &budget, &grant));
  EXPECT_EQ(budget.InUse(), 0u);
  RequestBudget tiny(100000);
  ScriptedSource tooBig({Bytes(big)});
  // 200008 exceeds the whole 100000-byte budget, so the body can never fit.
  EXPECT_FALSE(ReadRequestFrame(tooBig, stop, t, &r, &tiny, &grant));
}

TEST(PipeFrames, ServerReaderGivesUpWhenStopped) {
  PipeTimings t;
  // Stop is already set: the reader gives up at the stall, even though a whole frame follows it.
  std::atomic<bool> stop{true};
  ScriptedSource source({Stall(), Bytes(BuildRequestFrame("Version", "", ""))});
  PipeRequest r;
  EXPECT_FALSE(ReadRequestFrame(source, stop, t, &r));
}

TEST(PipeFrames, ClientReaderSkipsBadLengthsAndReadsOn) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  // The lengths 0, kClientMaxFrame + 1 and -1 each give one kSkip. They carry no body, so each
  // next 4 bytes is read as a new length and both text frames still arrive.
  ScriptedSource source({Bytes(Le(0)), Bytes(Le(kClientMaxFrame + 1)), Bytes(Le(-1)),
                         Bytes(BuildTextFrame("answer")), Bytes(BuildTextFrame("~1account"))});
  std::vector<std::string> got;
  int skips = 0;
  for (;;) {
    std::string text;
    ClientRead r = ReadClientFrame(source, stop, t, nullptr, &text);
    // The loop ends when the script runs out and the reader reports kEnd.
    if (r == ClientRead::kEnd) break;
    if (r == ClientRead::kSkip) {
      ++skips;
      continue;
    }
    got.push_back(text);
  }
  EXPECT_EQ(skips, 3);
  EXPECT_EQ(got, (std::vector<std::string>{"answer", "~1account"}));
}

TEST(PipeFrames, ClientReaderUsesWhatArrivedOfAStalledBody) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  int activity = 0;
  // L = 11, but only 5 bytes ("hel", then "lo") come before the stall. Those 5 bytes become the
  // frame. The 6 bytes that never came are not waited for, so the next 4 bytes are read as a fresh
  // length.
  ScriptedSource source({Bytes(Le(11) + "hel"), Bytes("lo"), Stall(), Bytes(BuildTextFrame("next"))});
  std::string text;
  ASSERT_EQ(ReadClientFrame(source, stop, t, [&] { ++activity; }, &text), ClientRead::kFrame);
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(activity, 3);  // the start of the body and two chunks
  // The rest of the stream is read as it comes, whatever it is.
  ASSERT_EQ(ReadClientFrame(source, stop, t, nullptr, &text), ClientRead::kFrame);
  EXPECT_EQ(text, "next");
}

TEST(PipeFrames, ClientReaderLargestFrameAndEnd) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  std::string frame = Le(kClientMaxFrame) + std::string(kClientMaxFrame, 'y');
  // The last byte is NUL, so the text is kClientMaxFrame - 1 bytes of 'y'.
  frame.back() = '\0';
  std::vector<ScriptedSource::Step> steps;
  steps.push_back(Bytes(std::move(frame)));
  // Only two bytes of a length, then the stream closes.
  steps.push_back(Bytes("\x01\0"s));
  ScriptedSource source(std::move(steps));
  std::string text;
  ASSERT_EQ(ReadClientFrame(source, stop, t, nullptr, &text), ClientRead::kFrame);
  EXPECT_EQ(text.size(), static_cast<size_t>(kClientMaxFrame - 1));
  // Two bytes of a length, then the end of the stream: dropped, then the reader ends.
  EXPECT_EQ(ReadClientFrame(source, stop, t, nullptr, &text), ClientRead::kSkip);
  EXPECT_EQ(ReadClientFrame(source, stop, t, nullptr, &text), ClientRead::kEnd);
}

TEST(PipeFrames, ClientReaderEndsWhenStopped) {
  PipeTimings t;
  std::atomic<bool> stop{false};
  ScriptedSource source({Stall(), Stall()});
  std::string text;
  // Stop is set before the call. With only stalls queued, the reader returns kEnd instead of
  // waiting.
  stop = true;
  EXPECT_EQ(ReadClientFrame(source, stop, t, nullptr, &text), ClientRead::kEnd);
}

}  // namespace
}  // namespace parvel
