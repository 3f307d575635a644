#include "service/printing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/private_cups.h"

namespace parvel {
namespace {

using Clock = std::chrono::steady_clock;

std::string Esc(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kInit = Esc({27, 64});
std::string Mode(int n) { return Esc({27, 33, n}); }
const std::string kClose = "\n\n\n";

struct MarkupCase {
  const char* markup;
  std::string bytes;
};

TEST(ReceiptPrinterDataTest, MarkupBecomesEscPosBytes) {
  const MarkupCase cases[] = {
      {"Hello", kInit + Mode(1) + "Hello" + kClose},
      {"~DTotal|~A12.50", kInit + Mode(49) + "Total\n" + Mode(1) + "12.50" + kClose},
      {"~DBig", kInit + Mode(49) + "Big\n" + Mode(0) + "\n\n"},
      {"A~{hidden~Ab", kInit + Mode(1) + "Ab" + kClose},
      {"a~|b", kInit + Mode(1) + "a|b" + kClose},
      {"|||", kInit + "\n\n\n" + kClose},
      {"", kInit + kClose},
      // The modes: emphasized, underline, all three; "~@" is plain.
      {"~Hx~Py~\\z~@w",
       kInit + Mode(9) + "x" + Mode(129) + "y" + Mode(185) + "z" + Mode(1) + "w" + kClose},
      {"~Lx", kInit + Mode(57) + "x\n" + Mode(0) + "\n\n"},
      // A line end returns to plain, so the next character gets a mode command.
      {"~Da|b", kInit + Mode(49) + "a\n" + Mode(1) + "b" + kClose},
      // The same mode asked for again sends nothing new.
      {"~Da~Db", kInit + Mode(49) + "ab\n" + Mode(0) + "\n\n"},
      // Hidden stretches keep line ends; any "~" sequence ends them, "~|" prints its "|".
      {"~{secret|more~|x", kInit + "\n|" + Mode(1) + "x" + kClose},
      {"~{a~{b~Ac", kInit + Mode(1) + "c" + kClose},
      // A trailing "~" means nothing; the mode asked for last still counts at the end.
      {"ok~", kInit + Mode(1) + "ok" + kClose},
      {"ok~D", kInit + Mode(1) + "ok\n" + Mode(0) + "\n\n"},
      // Bytes that are not ASCII go through unchanged.
      {"caf\xc3\xa9", kInit + Mode(1) + "caf\xc3\xa9" + kClose},
  };
  for (const MarkupCase& c : cases) {
    EXPECT_EQ(ReceiptPrinterData(c.markup), c.bytes) << "markup: " << c.markup;
  }
  // A NUL in the markup is an ordinary byte.
  EXPECT_EQ(ReceiptPrinterData(std::string("a\0b", 3)), kInit + Mode(1) + std::string("a\0b", 3) + kClose);
}

/// Each case gets its own scheduler, queue and capturing printer.
class PrintReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cups_.ok()) << cups_.error(); }
  PrivateCups cups_;
};

TEST_F(PrintReceiptTest, PrintsTheExactBytesOnTheDefaultPrinter) {
  ASSERT_TRUE(PrintReceipt("~DTotal|~A12.50"));
  auto job = cups_.NextJob(30000);
  ASSERT_TRUE(job.has_value()) << "the printer received nothing";
  EXPECT_EQ(*job, ReceiptPrinterData("~DTotal|~A12.50"));

  // Every byte value reaches the printer as it is (a raw job, no filter).
  std::string all;
  for (int b = 0; b < 256; ++b)
    if (b != '|' && b != '~') all.push_back(static_cast<char>(b));
  ASSERT_TRUE(PrintReceipt(all));
  job = cups_.NextJob(30000);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(*job, ReceiptPrinterData(all));
}

TEST_F(PrintReceiptTest, NoDefaultPrinterAnswersFalseAndPrintsNothing) {
  ASSERT_TRUE(cups_.SetDefault(false));
  EXPECT_FALSE(PrintReceipt("Hello"));
  EXPECT_TRUE(cups_.NoJobWithin(1500));
}

TEST_F(PrintReceiptTest, TheLimitIsOnThePrinterData) {
  // ESC @, ESC ! 1 and the three closing line feeds leave 16,376 for the text.
  const std::string fits(kMaxPrinterData - 8, 'x');
  ASSERT_EQ(ReceiptPrinterData(fits).size(), kMaxPrinterData);
  ASSERT_TRUE(PrintReceipt(fits));
  auto job = cups_.NextJob(30000);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->size(), kMaxPrinterData);

  // One byte more is refused whole: a receipt cut off would show a wrong total.
  EXPECT_FALSE(PrintReceipt(fits + "x"));
  EXPECT_TRUE(cups_.NoJobWithin(1500));
}

TEST_F(PrintReceiptTest, APrinterThatIsGoneDoesNotHoldTheCaller) {
  cups_.UnplugPrinter();
  const auto start = Clock::now();
  // The spooler takes the job and keeps trying the printer on its own.
  EXPECT_TRUE(PrintReceipt("Hello"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kPrintBudgetMs + 500));
}

// A scheduler that takes the connection and never answers: PrintReceipt gives
// up within its budget. No real scheduler needed.
TEST(PrintReceiptHangTest, ASchedulerThatNeverAnswersIsGivenUpInTime) {
  char tmpl[] = "/tmp/parvel-hang-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/cups.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 8), 0);  // connections wait in the queue, never read
  const char* saved = std::getenv("CUPS_SERVER");
  const std::string before = saved ? saved : "";
  setenv("CUPS_SERVER", path.c_str(), 1);
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    EXPECT_FALSE(PrintReceipt("Hello"));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(kPrintBudgetMs - 50));
    EXPECT_LT(took, std::chrono::milliseconds(kPrintBudgetMs + 250));
  }

  // No scheduler at all answers at once.
  close(fd);
  std::filesystem::remove_all(tmpl);
  const auto start = Clock::now();
  EXPECT_FALSE(PrintReceipt("Hello"));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kPrintBudgetMs));
  if (saved) {
    setenv("CUPS_SERVER", before.c_str(), 1);
  } else {
    unsetenv("CUPS_SERVER");
  }
}

}  // namespace
}  // namespace parvel
