// The queue relay: line breaking, entries, the claim of the file and the dispatch of alerts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "alerts/queue_file.h"
#include "alerts/queue_lines.h"
#include "app/app_delegate.h"
#include "tests/unit/fake_platform.h"

namespace vonel::alerts {
void PrintTo(const Alert& alert, std::ostream* os) {
  *os << "{" << alert.title << " | " << alert.subtitle << " | " << alert.body << "}";
}
}  // namespace vonel::alerts

namespace vonel::testing {
namespace {

using alerts::Alert;
namespace fs = std::filesystem;

// --- text -------------------------------------------------------------------------------------

std::vector<std::string> lineTexts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& line : alerts::splitQueueLines(text)) out.emplace_back(line.bytes);
  return out;
}

TEST(QueueLines, EveryLineBreakCharacterEndsALineOnItsOwn) {
  const std::string text =
      "a\nb\x0B"
      "c\x0C"
      "d\re\xC2\x85"
      "f\xE2\x80\xA8g\xE2\x80\xA9h";
  EXPECT_EQ(lineTexts(text), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // CR LF gives an empty line between them; the piece after the last break is a line too.
  EXPECT_EQ(lineTexts("x\r\ny"), (std::vector<std::string>{"x", "", "y"}));
  EXPECT_EQ(lineTexts("x\n"), (std::vector<std::string>{"x", ""}));
}

TEST(QueueLines, BytesThatAreNotUtf8SpoilOnlyTheirOwnLine) {
  // A truncated sequence must not swallow the line feed that follows it.
  const auto lines = alerts::splitQueueLines("ok\n\xE2\x80\nbad \xFF\n\xC0\xAF\nlast");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].validUtf8);
  EXPECT_FALSE(lines[1].validUtf8);
  EXPECT_FALSE(lines[2].validUtf8);
  EXPECT_FALSE(lines[3].validUtf8);  // overlong form of "/"
  EXPECT_TRUE(lines[4].validUtf8);
  EXPECT_FALSE(alerts::splitQueueLines("\xED\xA0\x80")[0].validUtf8);      // a surrogate
  EXPECT_FALSE(alerts::splitQueueLines("\xF4\x90\x80\x80")[0].validUtf8);  // beyond U+10FFFF
}

TEST(QueueLines, BlankMeansTabsAndSpaceSeparatorsOnly) {
  struct Case {
    std::string text;
    bool blank;
  };
  const std::vector<Case> cases = {
      {"", true},
      {" \t ", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\x83\xE2\x80\xAF", true},  // NBSP, ideographic, em, narrow
      {" x ", false},
      {"\xE2\x80\x8B", false},  // zero-width space is not a separator
      {"\xEF\xBB\xBF", false},  // nor is a byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::isBlankLine({c.text, true}), c.blank) << c.text;
  EXPECT_TRUE(alerts::isBlankText(" \n\t\r\n\xE2\x80\xA8 \xC2\x85"));
  EXPECT_FALSE(alerts::isBlankText(" \n\xFF\n"));
}

TEST(QueueLines, MembersAreTakenOnlyWhenTheyAreStrings) {
  struct Case {
    std::string line;
    std::optional<Alert> alert;
  };
  const std::vector<Case> cases = {
      {R"({"title":"T","subtitle":"S","message":"M"})", Alert{"T", "S", "M"}},
      {"{}", Alert{"Vonel", "", ""}},
      {R"({"title":1})", Alert{"Vonel", "", ""}},
      {R"({"title":null,"subtitle":false,"message":["m"]})", Alert{"Vonel", "", ""}},
      {R"({"title":""})", Alert{"", "", ""}},
      {R"({"Title":"T","MESSAGE":"M","subtitle":{"a":1}})", Alert{"Vonel", "", ""}},
      {" \t{\"message\":\"m\"}\t ", Alert{"Vonel", "", "m"}},
      {R"({"title":"  ","message":"a\nb\u2028c"})", Alert{"  ", "", "a\nb\u2028c"}},
      {R"({"title":"止损","extra":1})", Alert{"止损", "", ""}},
      {R"(["title"])", std::nullopt},
      {R"("title")", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {"{\"title\":\"T\"", std::nullopt},
      {"{\"title\":\"T\"} {}", std::nullopt},
      {"{'title':'T'}", std::nullopt},
      {"{\"title\":\"T\"} // note", std::nullopt},
      {"\xC2\xA0{}", std::nullopt},  // JSON allows no other white space
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::parseAlertLine(c.line), c.alert) << c.line;
}

TEST(QueueLines, AlertsKeepFileOrderAndDropBadLinesAlone) {
  const std::string text =
      "{\"title\":\"1\"}\r\n"
      "not json\r\n"
      "[1,2]\n"
      "\n"
      "  \t\n"
      "{\"title\":\"bad \xFF byte\"}\n"
      "{\"title\":\"2\"}\n"
      "{\"title\":\"3\"}";  // no line break after the last entry
  const auto alerts = alerts::alertsFromQueueText(text);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].title, "1");
  EXPECT_EQ(alerts[1].title, "2");
  EXPECT_EQ(alerts[2].title, "3");
}

TEST(QueueLines, RawU2028InsideAStringCutsTheEntry) {
  EXPECT_TRUE(alerts::alertsFromQueueText("{\"message\":\"a\xE2\x80\xA8z\"}").empty());
  EXPECT_TRUE(alerts::alertsFromQueueText("{\"message\":\"a\xC2\x85z\"}").empty());
  const auto escaped = alerts::alertsFromQueueText(R"({"message":"a\u2028z"})");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].body, "a\xE2\x80\xA8z");
}

// --- the file ---------------------------------------------------------------------------------

using Texts = std::vector<std::string>;

class QueueFile : public ::testing::Test {
 protected:
  std::string dir() const { return temp.path(); }
  std::string queue() const { return alerts::queueFilePath(dir()); }
  std::string claimed() const { return alerts::claimedQueueFilePath(dir()); }
  std::string claimed(uint64_t handedOut) const {
    return alerts::claimedQueueFilePath(dir(), handedOut);
  }
  Texts drain() const { return alerts::drainQueueFile(dir()); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir temp;
};

// An engine's append: its own open, write and close, or a write through a descriptor opened
// earlier.
void appendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}
void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST_F(QueueFile, NoFileNothingHappensAndNothingIsCreated) {
  EXPECT_EQ(drain(), Texts{});
  EXPECT_TRUE(entries().empty());
}

TEST_F(QueueFile, EmptyOrBlankQueueIsLeftUntouched) {
  for (const std::string blank : {"", " \t\r\n\n\xE3\x80\x80\n"}) {
    writeFile(queue(), blank);
    struct stat before {};
    ASSERT_EQ(::stat(queue().c_str(), &before), 0);
    EXPECT_EQ(drain(), Texts{});
    EXPECT_EQ(drain(), Texts{});
    struct stat after {};
    ASSERT_EQ(::stat(queue().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(readFile(queue()), blank);
    EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
  }
}

TEST_F(QueueFile, CompleteLinesAreHandedOutAtOnceAndTheRestOnTheNextDrain) {
  writeFile(queue(), "{\"title\":\"a\"}\n{\"title\":\"b");
  // A writer that opened the queue before the claim and is not done yet.
  const int early = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(early, 0);

  EXPECT_EQ(drain(), Texts{"{\"title\":\"a\"}\n"});
  EXPECT_EQ(readFile(queue()), "");
  EXPECT_EQ(readFile(claimed(14)), "{\"title\":\"a\"}\n{\"title\":\"b");

  writeAll(early, "\"}\n{\"title\":\"late\"}");  // lands in the claimed file
  ::close(early);
  appendTo(queue(), "{\"title\":\"c\"}\n");  // opened after the claim: the new queue file
  EXPECT_EQ(drain(), (Texts{"{\"title\":\"b\"}\n{\"title\":\"late\"}", "{\"title\":\"c\"}\n"}));
  EXPECT_EQ(drain(), Texts{}) << "nothing is handed out twice";
  EXPECT_EQ(drain(), Texts{});
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
  EXPECT_EQ(readFile(queue()), "");
}

TEST_F(QueueFile, AnUnterminatedLastLineIsHandedOutOnceOnTheNextDrain) {
  writeFile(queue(), "{\"title\":\"x\"}");
  EXPECT_EQ(drain(), Texts{});
  EXPECT_EQ(readFile(claimed(0)), "{\"title\":\"x\"}");
  EXPECT_EQ(drain(), Texts{"{\"title\":\"x\"}"});
  EXPECT_EQ(drain(), Texts{});
  // Every line-break character ends a complete line, also one of several bytes.
  writeFile(queue(), "{}\xE2\x80\xA8{\"title\":\"y\"}\r");
  EXPECT_EQ(drain(), Texts{"{}\xE2\x80\xA8{\"title\":\"y\"}\r"});
  EXPECT_EQ(drain(), Texts{});
}

TEST_F(QueueFile, ClaimedFilesLeftByACrashAreDrainedFirst) {
  struct Case {
    std::string name;  // relative to the data directory
    std::string contents;
    Texts leftover;
  };
  const std::vector<Case> cases = {
      // Crashed between claim and read: nothing was handed out.
      {".notify_queue.jsonl.claimed",
       "{\"title\":\"1\"}\n{\"title\":\"2\"}",
       {"{\"title\":\"1\"}\n{\"title\":\"2\"}"}},
      // Crashed after handing out the first line.
      {".notify_queue.jsonl.claimed.14",
       "{\"title\":\"1\"}\n{\"title\":\"2\"}\n",
       {"{\"title\":\"2\"}\n"}},
      {".notify_queue.jsonl.claimed.28", "{\"title\":\"1\"}\n{\"title\":\"2\"}\n", {}},
  };
  for (const auto& c : cases) {
    writeFile(dir() + "/" + c.name, c.contents);
    writeFile(queue(), "{\"title\":\"newer\"}\n");
    Texts expected = c.leftover;
    expected.push_back("{\"title\":\"newer\"}\n");
    EXPECT_EQ(drain(), expected) << c.name;
    EXPECT_EQ(drain(), Texts{}) << c.name;
    EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"}) << c.name;
  }
}

TEST_F(QueueFile, OnlyClaimedNamesCarryALength) {
  struct Case {
    std::string name;
    std::optional<uint64_t> handedOut;
  };
  const std::vector<Case> cases = {
      {".notify_queue.jsonl.claimed", 0},
      {".notify_queue.jsonl.claimed.0", 0},
      {".notify_queue.jsonl.claimed.18446744073709551615", UINT64_MAX},
      {".notify_queue.jsonl.claimed.18446744073709551616", std::nullopt},
      {".notify_queue.jsonl.claimed.", std::nullopt},
      {".notify_queue.jsonl.claimed.12x", std::nullopt},
      {".notify_queue.jsonl.claimed.-1", std::nullopt},
      {".notify_queue.jsonl.claimed.+1", std::nullopt},
      {".notify_queue.jsonl.claimed12", std::nullopt},
      {"notify_queue.jsonl", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(alerts::handedOutLengthOfClaimedName(c.name), c.handedOut) << c.name;
}

TEST_F(QueueFile, AFileThatIsNotUtf8IsStillClaimed) {
  writeFile(queue(), "\xFF\xFE\n");
  EXPECT_EQ(drain(), Texts{"\xFF\xFE\n"});
  EXPECT_EQ(readFile(queue()), "");
}

TEST_F(QueueFile, SomethingOtherThanARegularFileIsLeftAlone) {
  ASSERT_EQ(::mkfifo(queue().c_str(), 0600), 0);
  EXPECT_EQ(drain(), Texts{});  // returns at once instead of waiting for a writer
  fs::remove(queue());
  fs::create_directory(queue());
  EXPECT_EQ(drain(), Texts{});
  EXPECT_TRUE(fs::is_directory(queue()));
}

TEST_F(QueueFile, AClaimedPathThatCannotBeTakenHoldsBackTheQueueWithoutLosingIt) {
  fs::create_directory(claimed());
  writeFile(queue(), "{}\n");
  EXPECT_EQ(alerts::finishClaim(dir(), alerts::kClaimedQueueFileName).status,
            alerts::TakeStatus::Blocked);
  EXPECT_EQ(drain(), Texts{});
  EXPECT_EQ(readFile(queue()), "{}\n");
  fs::remove(claimed());
  EXPECT_EQ(drain(), Texts{"{}\n"});
}

TEST_F(QueueFile, ALengthThatCannotBeRecordedHoldsBackTheLinesUntilTheNextDrain) {
  writeFile(queue(), "{}\n");
  fs::create_directory(claimed(3));  // the rename that records the length fails
  EXPECT_EQ(alerts::claimQueue(dir()), "");
  EXPECT_EQ(readFile(claimed()), "{}\n");
  fs::remove(claimed(3));
  EXPECT_EQ(drain(), Texts{"{}\n"});
  EXPECT_EQ(drain(), Texts{});
}

// --- the relay --------------------------------------------------------------------------------

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    p.bundleImpl.userData = temp.path() + "/data";
    app = std::make_shared<AppDelegate>(p, logs.path() + "/vonel.log");
  }
  std::string dataDir() const { return temp.path() + "/data/Vonel"; }
  std::string queue() const { return dataDir() + "/notify_queue.jsonl"; }
  void append(const std::string& text) {
    fs::create_directories(dataDir());
    std::ofstream out(queue(), std::ios::app | std::ios::binary);
    out << text;
  }
  void drain() {
    app->pollNotifyQueue();
    p.queue.runUntilIdle();
  }
  std::vector<std::string> postedTitles() const {
    std::vector<std::string> titles;
    for (const auto& n : p.notifications.posted) titles.push_back(n.content.title);
    return titles;
  }
  // Title, subtitle and body of every banner shown, read back from its labels.
  std::vector<Alert> banners() const {
    std::vector<Alert> shown;
    for (const auto& panel : p.banners.panels) {
      if (!panel->content) continue;
      const auto& labels = panel->content->labels;  // time, title, [subtitle], body
      if (labels.size() == 4)
        shown.push_back({labels[1].text, labels[2].text, labels[3].text});
      else if (labels.size() == 3)
        shown.push_back({labels[1].text, "", labels[2].text});
    }
    return shown;
  }

  TempDir temp;
  TempDir logs;
  FakePlatform p;
  std::shared_ptr<AppDelegate> app;
};

TEST_F(Relay, GrantedAlertsArePostedInFileOrderWithTheirTexts) {
  app->unGranted = true;
  std::string many;
  for (int i = 0; i < 500; ++i) many += "{\"title\":\"" + std::to_string(i) + "\"}\n";
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n" + many +
         "{\"title\":\"no subtitle\",\"subtitle\":\"\"}\n");
  drain();

  ASSERT_EQ(p.notifications.posted.size(), 502u);
  const auto& first = p.notifications.posted.front();
  EXPECT_EQ(first.content.title, "T");
  EXPECT_EQ(first.content.subtitle, std::optional<std::string>("S"));
  EXPECT_EQ(first.content.body, "M");
  EXPECT_TRUE(first.content.defaultSound);
  for (int i = 0; i < 500; ++i)
    ASSERT_EQ(p.notifications.posted[i + 1].content.title, std::to_string(i));
  const auto& last = p.notifications.posted.back();
  EXPECT_EQ(last.content.subtitle, std::nullopt);
  EXPECT_EQ(last.content.body, "");
  EXPECT_TRUE(banners().empty());

  // A new, 36-character identifier for every request.
  std::set<std::string> identifiers;
  for (const auto& n : p.notifications.posted) {
    EXPECT_EQ(n.identifier.size(), 36u);
    identifiers.insert(n.identifier);
  }
  EXPECT_EQ(identifiers.size(), p.notifications.posted.size());
}

TEST_F(Relay, AnEmptyTitleIsPassedOnEmpty) {
  app->unGranted = true;
  append("{\"title\":\"\"}\n{\"title\":7}\n");
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"", "Vonel"}));
}

TEST_F(Relay, WithoutAuthorisationEveryAlertGoesToTheBanner) {
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n{\"message\":\"only body\"}\n");
  drain();
  EXPECT_TRUE(p.notifications.posted.empty());
  EXPECT_EQ(banners(), (std::vector<Alert>{{"T", "S", "M"}, {"Vonel", "", "only body"}}));
}

TEST_F(Relay, AFailedPostingShowsTheSameAlertAsTheBanner) {
  app->unGranted = true;
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n{\"title\":\"fine\"}\n");
  drain();
  ASSERT_EQ(p.notifications.posted.size(), 2u);
  // Completions arrive later, possibly on another thread; the banner hops to the main queue.
  p.notifications.posted[1].completion(std::nullopt);
  p.notifications.posted[0].completion(std::string("server refused"));
  p.queue.runUntilIdle();
  EXPECT_EQ(banners(), (std::vector<Alert>{{"T", "S", "M"}}));
}

TEST_F(Relay, ThePostingCompletionKeepsTheApplicationObjectAlive) {
  app->unGranted = true;
  append("{\"title\":\"T\"}\n");
  drain();
  std::weak_ptr<AppDelegate> weak = app;
  app.reset();
  EXPECT_FALSE(weak.expired());
  p.notifications.posted[0].completion(std::string("failed"));
  p.notifications.posted.clear();
  p.queue.runUntilIdle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(Relay, BadLinesAreDroppedAloneAndTheQueueIsEmptyAfterwards) {
  app->unGranted = true;
  append(
      "{\"title\":\"first\"}\n"
      "{\"title\":\"torn\n"
      "{\"title\":\"\xC3\x28\"}\n"
      "{\"title\":\"third\"}\n");
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(readFile(queue()), "");
}

TEST_F(Relay, EveryAlertIsShownOnTheFirstDrainAfterItIsWrittenAndNeverTwice) {
  app->unGranted = true;
  append("{\"title\":\"1\"}\n");
  // A writer that opened the queue just before the claim, not done writing at its read.
  const int early = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(early, 0);
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"1"}));

  writeAll(early, "{\"title\":\"2\"}\n");
  ::close(early);
  append("{\"title\":\"3\"}\n{\"title\":\"4\"}");  // the last line is not finished yet
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"1", "2", "3"}));
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"1", "2", "3", "4"}));
  drain();
  drain();
  EXPECT_EQ(p.notifications.posted.size(), 4u) << "nothing is shown twice";
  EXPECT_EQ(fs::directory_iterator(dataDir())->path().filename(), "notify_queue.jsonl");
}

TEST_F(Relay, NoQueueFileShowsNothingAndCreatesNothing) {
  app->unGranted = true;
  drain();
  EXPECT_TRUE(p.notifications.posted.empty());
  EXPECT_TRUE(banners().empty());
  EXPECT_FALSE(fs::exists(queue()));
}

}  // namespace
}  // namespace vonel::testing
