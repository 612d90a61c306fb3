// The queue relay: line breaking, entries, the claim of the file and the dispatch of alerts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/queue_file.h"
#include "alerts/queue_lines.h"
#include "alerts/queue_relay.h"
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
      {R"({"title":"T","n":NaN})", std::nullopt},
      {R"({"title":"T","n":-Infinity})", std::nullopt},
      {R"({"title":"T","n":1e400})", std::nullopt},  // out of range: not a number we can hold
      // Control characters other than line feed and tab go; the alert stays.
      {R"({"title":"a\u0000b\u001bc\u007fd\u0085e","message":"x\r\ny\tz\u0007"})",
       Alert{"abcde", "", "x\ny\tz"}},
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
      "{\"title\":\"torn \xFF\n"
      "{\"title\":\"2\"}\n"
      "{\"title\":\"3\"}";  // no line break after the last entry
  const auto alerts = alerts::alertsFromQueueText(text);
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0].title, "1");
  EXPECT_EQ(alerts[1].title, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(alerts[2].title, "2");
  EXPECT_EQ(alerts[3].title, "3");
}

TEST(QueueLines, BadBytesAndLoneSurrogateEscapesAreMendedToReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string line;
    std::optional<std::string> mended;
  };
  const std::vector<Case> cases = {
      {"plain \xE4\xB8\xAD", std::nullopt},
      {"\xFF\xFE", r + r},
      {"a\xC0\xAF"
       "b",
       "a" + r + r + "b"},  // an overlong "/": neither byte starts one
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},                         // a truncated sequence is one character
      {"\xED\xA0\x80", r + r + r},             // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},     // beyond U+10FFFF
      {R"(\ud800)", R"(\uFFFD)"},              // lone high surrogate
      {R"(x\uDC00y)", R"(x\uFFFDy)"},          // lone low surrogate
      {R"(\ud800\u0041)", R"(\uFFFD\u0041)"},  // a high one not followed by a low one
      {R"(\ud83d\ude00)", std::nullopt},       // a pair is a character
      {R"(\\ud800)", std::nullopt},            // an escaped backslash, then text
      {R"(\u00e9\n)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::mendedLine(c.line), c.mended) << c.line;

  // A line that parses once mended is an alert with the replacement in place; one that does not
  // is still dropped.
  const auto read = [](std::string_view text) { return alerts::readAlertLine({text, false}); };
  EXPECT_EQ(read("{\"title\":\"\xFF\xFEx\"}").alert->title, r + r + "x");
  EXPECT_EQ(read(R"({"title":"name \udcff.txt"})").alert->title, "name " + r + ".txt");
  EXPECT_TRUE(read("{\"title\":\"ok\",\"message\":\"\xC0\xAF\"}").mended);
  EXPECT_FALSE(read("{\"title\":\"\xFF").alert);
  EXPECT_FALSE(read("{\"title\":\"\xFF").mended);
  EXPECT_FALSE(read(R"({"title":"fine"})").mended);
}

TEST(QueueLines, RawU2028InsideAStringCutsTheEntry) {
  EXPECT_TRUE(alerts::alertsFromQueueText("{\"message\":\"a\xE2\x80\xA8z\"}").empty());
  EXPECT_TRUE(alerts::alertsFromQueueText("{\"message\":\"a\xC2\x85z\"}").empty());
  const auto escaped = alerts::alertsFromQueueText(R"({"message":"a\u2028z"})");
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped[0].body, "a\xE2\x80\xA8z");
}

TEST(QueueLines, LongTextsAreCutAtACharacterBoundaryWithAnEllipsis) {
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string text;
    size_t max;
    std::string capped;
  };
  const std::vector<Case> cases = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven " + ellipsis},
      // "止" is three bytes: a cut inside it moves back to before it.
      {"ab\xE6\xAD\xA2\xE6\x8D\x9F", 7, "ab" + ellipsis},
      {"ab\xE6\xAD\xA2\xE6\x8D\x9Fx", 8, "ab\xE6\xAD\xA2" + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::cappedText(c.text, c.max), c.capped) << c.text;

  const std::string big(100000, 'x');
  const std::string wide = [] {
    std::string w;
    for (int i = 0; i < 20000; ++i) w += "\xE6\xAD\xA2";
    return w;
  }();
  const auto alert = alerts::parseAlertLine(
      nlohmann::json{{"title", wide}, {"subtitle", big}, {"message", wide}}.dump());
  ASSERT_TRUE(alert);
  EXPECT_LE(alert->title.size(), alerts::kMaxTitleBytes);
  EXPECT_GE(alert->title.size(), alerts::kMaxTitleBytes - 5);
  EXPECT_TRUE(alert->title.ends_with("\xE6\xAD\xA2" + ellipsis)) << "cut inside a character";
  EXPECT_EQ(alert->subtitle, std::string(alerts::kMaxSubtitleBytes - 3, 'x') + ellipsis);
  EXPECT_LE(alert->body.size(), alerts::kMaxBodyBytes);
  EXPECT_GE(alert->body.size(), alerts::kMaxBodyBytes - 5);
}

// --- claimed files ----------------------------------------------------------------------------

TEST(ClaimedNames, CarryASerialAndTheDeliveredLength) {
  using alerts::ClaimedName;
  struct Case {
    std::string name;
    std::optional<ClaimedName> parsed;
  };
  const std::vector<Case> cases = {
      {".notify_queue.jsonl.claimed-1.0", ClaimedName{1, 0, false}},
      {".notify_queue.jsonl.claimed-42.1024", ClaimedName{42, 1024, false}},
      {".notify_queue.jsonl.claimed-1.18446744073709551615", ClaimedName{1, UINT64_MAX, false}},
      {".notify_queue.jsonl.claimed-1.18446744073709551616", std::nullopt},
      {".notify_queue.jsonl.claimed-1", std::nullopt},
      {".notify_queue.jsonl.claimed-.5", std::nullopt},
      {".notify_queue.jsonl.claimed-1.-5", std::nullopt},
      {".notify_queue.jsonl.claimed-1.5x", std::nullopt},
      {".notify_queue.jsonl.claimed-+1.5", std::nullopt},
      // Left by builds before the serial.
      {".notify_queue.jsonl.claimed", ClaimedName{0, 0, true}},
      {".notify_queue.jsonl.claimed.14", ClaimedName{0, 14, true}},
      {".notify_queue.jsonl.claimed.", std::nullopt},
      {".notify_queue.jsonl.claimed12", std::nullopt},
      {"notify_queue.jsonl", std::nullopt},
      {".notify_queue.jsonl.lock", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::parseClaimedFileName(c.name), c.parsed) << c.name;
  EXPECT_EQ(alerts::parseClaimedFileName(alerts::claimedFileName(7, 99)),
            (ClaimedName{7, 99, false}));
}

// The relay on its own, with the notification service and the banner as recorders and a clock
// that moves only when a test says so.
class Drain : public ::testing::Test {
 protected:
  struct Handed {
    Alert alert;
    uint64_t ticket;
    size_t count = 1;  // how many alerts a banner stands for
  };

  Drain() { relay = makeRelay(); }

  std::unique_ptr<alerts::QueueRelay> makeRelay() {
    alerts::RelayOutlets outlets;
    outlets.route = [this](double) { return route; };
    outlets.post = [this](const Alert& a, uint64_t ticket) { posts.push_back({a, ticket}); };
    outlets.banner = [this](const Alert& a, size_t count, uint64_t ticket) {
      banners.push_back({a, ticket, count});
    };
    outlets.log = [this](const std::string& line) { logs.push_back(line); };
    outlets.makeRoom = [this](size_t count, double seconds) {
      roomAsked.push_back({count, seconds});
      const size_t closed = std::min(count, closable);
      closable -= closed;
      return closed;
    };
    return std::make_unique<alerts::QueueRelay>(std::move(outlets));
  }

  std::string dir() const { return temp.path(); }
  std::string queue() const { return alerts::queueFilePath(dir()); }
  // With answerEachTick, the service answers each tick's postings before the next tick.
  void tick() {
    relay->tick(dir(), now);
    if (answerEachTick) answerAll();
  }
  // One tick after another, `seconds` of clock apart, as the queue timer gives them.
  void ticksFor(double seconds) {
    for (double t = 0; t < seconds; t += 0.35) {
      now += 0.35;
      tick();
    }
  }
  // Answers every posting in the order it was made, including those the answers bring on.
  void answerAll() {
    while (answered < posts.size()) relay->delivered(posts[answered++].ticket, now);
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& h : posts) out.push_back(h.alert.title);
    return out;
  }
  // The data directory without the drain lock, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename() != alerts::kDrainLockFileName) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  size_t logged(const std::string& part) const {
    return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  TempDir temp;
  std::unique_ptr<alerts::QueueRelay> relay;
  alerts::Route route = alerts::Route::Post;
  double now = 1000;
  std::vector<Handed> posts;
  size_t answered = 0;
  bool answerEachTick = false;
  std::vector<Handed> banners;
  std::vector<std::string> logs;
  size_t closable = 0;  // notifications of ours the service counts that are old enough to close
  std::vector<std::pair<size_t, double>> roomAsked;
};

using Titles = std::vector<std::string>;

// An engine's append: its own open, write and close, or a write through a descriptor opened
// earlier.
void appendTo(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}
void writeAll(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}
std::string titled(const std::string& title) {
  return "{\"title\":\"" + title + "\"}\n";
}
platform::PostingError refused(platform::PostingFailure failure = platform::PostingFailure::Refused,
                               const std::string& text = "refused") {
  return {failure, text};
}

TEST_F(Drain, NoQueueNothingHappensAndNoQueueIsCreated) {
  tick();
  ticksFor(2);
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(entries().empty());
}

TEST_F(Drain, EmptyOrBlankQueueIsLeftUntouched) {
  for (const std::string blank : {"", " \t\r\n\n\xE3\x80\x80\n"}) {
    writeFile(queue(), blank);
    struct stat before {};
    ASSERT_EQ(::stat(queue().c_str(), &before), 0);
    ticksFor(1);
    struct stat after {};
    ASSERT_EQ(::stat(queue().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(readFile(queue()), blank);
    EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
  }
}

TEST_F(Drain, TheRecordMovesOnlyPastAnsweredAlertsInOrder) {
  appendTo(queue(), titled("a") + "not json\n" + titled("b") + titled("c"));
  tick();
  EXPECT_EQ(titles(), (Titles{"a", "b", "c"}));
  EXPECT_EQ(readFile(queue()), "");
  const std::string claimed = alerts::claimedFileName(1, 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{claimed, "notify_queue.jsonl"}));

  // "b" answered first: the record waits for "a".
  relay->delivered(posts[1].ticket, now);
  EXPECT_EQ(entries(), (std::vector<std::string>{claimed, "notify_queue.jsonl"}));
  relay->delivered(posts[0].ticket, now);
  // Past "a", the bad line and "b".
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 14 + 9 + 14));
  relay->delivered(posts[2].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 14 + 9 + 14 + 14));

  // Kept for the grace period, then gone; nothing is handed out twice.
  ticksFor(alerts::kClaimGraceSeconds - 1);
  EXPECT_EQ(entries().size(), 2u);
  ticksFor(1.5);
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
  EXPECT_EQ(posts.size(), 3u);
}

TEST_F(Drain, AWriterThatOpenedTheQueueBeforeAClaimLosesNothing) {
  // The smallest case: open for append, drain twice, write through that descriptor, drain.
  appendTo(queue(), titled("1"));
  const int early = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(early, 0);
  tick();
  answerAll();
  now += 0.35;
  tick();
  writeAll(early, titled("2"));
  now += 0.35;
  tick();
  answerAll();
  EXPECT_EQ(titles(), (Titles{"1", "2"}));
  ::close(early);
  ticksFor(alerts::kClaimGraceSeconds + 1);
  answerAll();
  EXPECT_EQ(titles(), (Titles{"1", "2"})) << "nothing is shown twice";
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
}

TEST_F(Drain, DescriptorsOpenedBeforeSeveralClaimsInterleaveWithDrains) {
  // Three writers, each opening the queue before a different claim and writing across later
  // drains, next to writers that open the queue anew for every line.
  std::vector<int> held;
  const auto openQueue = [&] {
    const int fd = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    held.push_back(fd);
    return fd;
  };
  Titles expected;
  const auto write = [&](int fd, const std::string& title) {
    writeAll(fd, titled(title));
    expected.push_back(title);
  };
  const auto append = [&](const std::string& title) {
    appendTo(queue(), titled(title));
    expected.push_back(title);
  };

  const int a = openQueue();
  write(a, "a1");
  ticksFor(0.35);  // claim 1 holds a1
  append("n1");
  const int b = openQueue();
  write(a, "a2");  // into claim 1 after it was read
  ticksFor(0.35);  // claim 2 holds n1
  write(b, "b1");  // into claim 2
  const int c = openQueue();
  append("n2");
  ticksFor(0.35);  // claim 3
  write(a, "a3");
  write(c, "c1");
  write(b, "b2");
  ticksFor(0.7);
  answerAll();
  ticksFor(3);
  write(a, "a4");  // still inside the grace period of claim 1
  write(c, "c2");
  ticksFor(0.35);
  answerAll();
  for (int fd : held) ::close(fd);
  ticksFor(alerts::kClaimGraceSeconds + 1);
  answerAll();

  Titles shown = titles();
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(shown, expected) << "lost or repeated";
  // Lines of one writer keep their order.
  const Titles all = titles();
  const auto before = [&](const std::string& x, const std::string& y) {
    return std::find(all.begin(), all.end(), x) < std::find(all.begin(), all.end(), y);
  };
  EXPECT_TRUE(before("a1", "a2") && before("a2", "a3") && before("a3", "a4"));
  EXPECT_TRUE(before("b1", "b2") && before("c1", "c2"));
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
}

TEST_F(Drain, AnUnterminatedLastLineIsTakenOnceItStopsGrowing) {
  appendTo(queue(), titled("whole") + "{\"title\":\"la");
  const int writer = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  tick();
  answerAll();
  EXPECT_EQ(titles(), (Titles{"whole"}));
  // Still being written at the next tick: not taken.
  writeAll(writer, "st\"");
  now += 0.35;
  tick();
  EXPECT_EQ(titles(), (Titles{"whole"}));
  writeAll(writer, "}");
  now += 0.35;
  tick();
  EXPECT_EQ(titles(), (Titles{"whole"}));
  now += 0.35;
  tick();
  answerAll();
  EXPECT_EQ(titles(), (Titles{"whole", "last"}));
  // A line break that follows later only ends an empty line.
  writeAll(writer, "\n" + titled("after"));
  ::close(writer);
  ticksFor(1);
  answerAll();
  EXPECT_EQ(titles(), (Titles{"whole", "last", "after"}));
  ticksFor(alerts::kClaimGraceSeconds + 1);
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
}

TEST_F(Drain, ClaimedFilesLeftBehindAreDeliveredFirstFromTheirRecord) {
  struct Case {
    std::string name;
    std::string contents;
    Titles leftover;
  };
  const std::string two = titled("1") + titled("2");
  const std::vector<Case> cases = {
      {alerts::claimedFileName(4, 0), two, {"1", "2"}},
      {alerts::claimedFileName(4, 14), two, {"2"}},
      {alerts::claimedFileName(4, 28), two, {}},
      {alerts::claimedFileName(4, 9999), two, {}},  // a record past the end
      // Names of builds before the serial.
      {".notify_queue.jsonl.claimed", two, {"1", "2"}},
      {".notify_queue.jsonl.claimed.14", two, {"2"}},
  };
  for (const auto& c : cases) {
    relay.reset();
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    posts.clear();
    answered = 0;
    relay = makeRelay();
    writeFile(dir() + "/" + c.name, c.contents);
    appendTo(queue(), titled("newer"));
    tick();
    answerAll();
    Titles expected = c.leftover;
    expected.push_back("newer");
    EXPECT_EQ(titles(), expected) << c.name;
    ticksFor(alerts::kClaimGraceSeconds + 1);
    answerAll();
    EXPECT_EQ(titles(), expected) << c.name;
    EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"}) << c.name;
  }
}

TEST_F(Drain, TwoClaimedFilesWithOneSerialAreBothRead) {
  writeFile(dir() + "/" + alerts::claimedFileName(4, 0), titled("a1") + titled("a2"));
  writeFile(dir() + "/" + alerts::claimedFileName(4, 7), titled("b1") + titled("b2"));
  tick();
  ticksFor(1);
  answerAll();
  Titles shown = titles();
  std::sort(shown.begin(), shown.end());
  // The second file's record says its first 7 bytes ("{\"title\"") were delivered: a cut line.
  EXPECT_EQ(shown, (Titles{"a1", "a2", "b2"}));
  ticksFor(alerts::kClaimGraceSeconds + 1);
  answerAll();
  EXPECT_EQ(titles().size(), 3u);
  EXPECT_TRUE(entries().empty());
}

TEST_F(Drain, WhatIsNotAnsweredWhenVonelStopsIsShownOnceAtTheNextStart) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += titled(std::to_string(i));
  appendTo(queue(), lines);
  tick();
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight) << "a bounded number in flight";
  for (size_t i = 0; i < 10; ++i) relay->delivered(posts[answered++].ticket, now);
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight + 10);
  relay->stop();
  // Answers that arrive while quitting still count; nothing new goes out.
  for (size_t i = 0; i < 5; ++i) relay->delivered(posts[answered++].ticket, now);
  relay->failed(posts[answered].ticket, refused(), now);  // refused while quitting
  ++answered;
  EXPECT_EQ(posts.size(), alerts::kMaxPostsInFlight + 10);
  ticksFor(1);
  EXPECT_EQ(posts.size(), alerts::kMaxPostsInFlight + 10);
  EXPECT_EQ(relay->awaitingAnswers(), alerts::kMaxPostsInFlight - 6);

  // The next start.
  relay.reset();
  posts.clear();
  answered = 0;
  relay = makeRelay();
  tick();
  answerAll();
  ticksFor(1);
  answerAll();
  Titles expected;
  for (int i = 15; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(titles(), expected);
}

TEST_F(Drain, OnlyOneRelayDrainsADataDirectory) {
  auto second = makeRelay();
  appendTo(queue(), titled("first"));
  tick();  // this relay takes the lock
  answerAll();
  appendTo(queue(), titled("second"));
  for (int i = 0; i < 5; ++i) second->tick(dir(), now);
  EXPECT_EQ(readFile(queue()), titled("second")) << "the second relay drained";
  EXPECT_EQ(logged("another Vonel drains"), 1u);
  tick();
  answerAll();
  EXPECT_EQ(titles(), (Titles{"first", "second"}));

  // Once the first one is gone, the other takes over.
  relay.reset();
  appendTo(queue(), titled("third"));
  second->tick(dir(), now);
  EXPECT_EQ(posts.back().alert.title, "third");
  EXPECT_EQ(logged("draining " + dir() + " now"), 1u);
}

TEST_F(Drain, SomethingPlantedAtTheLockIsMovedAsideAndTheQueueStillDrained) {
  const std::string lock = dir() + "/" + alerts::kDrainLockFileName;
  TempDir outside;
  const std::string victim = outside.path() + "/victim";
  writeFile(victim, "precious");
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"a directory", [&] { fs::create_directory(lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
      {"a link out of the directory", [&] { fs::create_symlink(victim, lock); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    relay.reset();
    for (const auto& e : fs::directory_iterator(dir())) fs::remove_all(e.path());
    posts.clear();
    answered = 0;
    logs.clear();
    relay = makeRelay();
    plant();
    appendTo(queue(), titled("x"));
    ticksFor(1);
    answerAll();
    EXPECT_EQ(titles(), (Titles{"x"}));
    EXPECT_EQ(logged("was not a lock file; moved to " + lock + ".planted-"), 1u);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
    EXPECT_EQ(readFile(victim), "precious");
  }
}

TEST_F(Drain, ANameThatIsNotARegularFileIsSkippedAndLoggedOnce) {
  ASSERT_EQ(::mkfifo((dir() + "/" + alerts::claimedFileName(1, 0)).c_str(), 0600), 0);
  fs::create_directory(dir() + "/" + alerts::claimedFileName(2, 0));
  fs::create_directory(dir() + "/.notify_queue.jsonl.claimed");
  // A link is not followed out of the data directory.
  TempDir outside;
  writeFile(outside.path() + "/elsewhere", titled("outside"));
  fs::create_symlink(outside.path() + "/elsewhere", dir() + "/" + alerts::claimedFileName(3, 0));
  appendTo(queue(), titled("still shown"));
  ticksFor(2);
  answerAll();
  EXPECT_EQ(titles(), (Titles{"still shown"}));
  EXPECT_EQ(logged("not a regular file"), 4u);

  // The queue itself: a FIFO there must not block a drain.
  fs::remove(queue());
  ASSERT_EQ(::mkfifo(queue().c_str(), 0600), 0);
  ticksFor(5);
  EXPECT_EQ(logged(queue() + " is not a regular file"), 1u);
}

TEST_F(Drain, AFailedClaimIsLoggedOnceAndTriedLessOften) {
  // A path so long that the claimed name does not fit while the queue's name does: the rename
  // that claims fails, as in a read-only directory (which root would not notice).
  std::string deep = dir();
  const size_t target = 4095 - std::string("/.notify_queue.jsonl.lock").size();
  while (deep.size() < target) {
    const size_t part = std::min<size_t>(200, target - deep.size() - 1);
    deep += "/" + std::string(std::max<size_t>(part, 1), 'd');
    fs::create_directory(deep);
  }
  ASSERT_LE(deep.size() + std::string("/.notify_queue.jsonl.lock").size(), 4095u);
  ASSERT_GT(deep.size() + std::string("/.notify_queue.jsonl.claimed-1.0").size(), 4095u);
  appendTo(alerts::queueFilePath(deep), titled("x"));

  relay = makeRelay();
  for (int i = 0; i < 200; ++i) {  // 70 s of ticks
    relay->tick(deep, now);
    now += 0.35;
  }
  EXPECT_EQ(logged("cannot claim"), 1u);
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(readFile(alerts::queueFilePath(deep)), titled("x"));
}

TEST_F(Drain, ABigQueueIsReadInBoundedPiecesAndAnOverlongLineIsDropped) {
  // 20 MB of lines that are no alerts, a line of 3 MB, then a good alert.
  {
    std::ofstream out(queue(), std::ios::binary);
    const std::string junk = std::string(999, 'j') + "\n";
    for (int i = 0; i < 20000; ++i) out << junk;
    out << "{\"title\":\"" << std::string(3 * 1024 * 1024, 'x') << "\"}\n";
    out << titled("good");
  }
  const uint64_t total = fs::file_size(queue());
  int ticks = 0;
  while (posts.empty() && ticks < 100) {
    tick();
    now += 0.35;
    ++ticks;
  }
  EXPECT_EQ(titles(), (Titles{"good"}));
  // No tick read more than its share.
  EXPECT_GE(static_cast<uint64_t>(ticks), total / alerts::kTickReadBytes);
  EXPECT_EQ(logged("dropped an alert line longer than"), 1u);
}

TEST_F(Drain, MendedAndDroppedLinesAreCountedInOneLogLineATick) {
  appendTo(queue(), titled("1") + "{\"title\":\"raw \xFF\xFE\"}\n" + R"({"title":"esc \ud800"})" +
                        "\n" + "not json \xC0\xAF\n" +
                        "{\"title\":\"2\",\"message\":\"\xC0\xAF\"}\n" + "\n" + titled("3"));
  tick();
  answerAll();
  EXPECT_EQ(titles(), (Titles{"1", "raw \xEF\xBF\xBD\xEF\xBF\xBD", "esc \xEF\xBF\xBD", "2", "3"}));
  EXPECT_EQ(posts[3].alert.body, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "notify queue: 3 lines mended (U+FFFD for bytes that are not UTF-8 and lone "
                      "surrogates), 1 dropped (not an alert)"}));
  appendTo(queue(), titled("4"));
  now += 0.35;
  tick();
  EXPECT_EQ(logs.size(), 1u) << "a tick without bad lines says nothing";
}

TEST_F(Drain, RefusedAlertsGoToOneBannerAtTheNextTick) {
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += titled(std::to_string(i));
  appendTo(queue(), lines);
  tick();
  // The service refuses everything; the window refills as the refusals come back.
  while (answered < posts.size()) {
    relay->failed(posts[answered].ticket, refused(), now);
    ++answered;
  }
  EXPECT_EQ(posts.size(), 40u);
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 0)) << "recorded before it was shown";
  now += 0.35;
  tick();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].alert.title, "39");
  relay->delivered(banners[0].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, lines.size()));
  now += 0.35;
  tick();
  EXPECT_EQ(banners.size(), 1u);
}

TEST_F(Drain, InBannerModeABurstBuildsOnlyItsLastBanner) {
  route = alerts::Route::Banner;
  appendTo(queue(), titled("1") + titled("2") + "bad\n" + titled("3"));
  tick();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].alert.title, "3");
  EXPECT_EQ(banners[0].count, 3u) << "the banner names every alert it stands for";
  // Until the banner is up, nothing of the burst is on record as delivered.
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 0));
  relay->delivered(banners[0].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 14 * 3 + 4));

  appendTo(queue(), titled("4"));
  now += 0.35;
  tick();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[1].alert.title, "4");
  EXPECT_EQ(banners[1].count, 1u);
}

TEST_F(Drain, GrowthWithinTheGracePeriodKeepsAClaimedFileUntilItHasBeenQuietAsLong) {
  answerEachTick = true;  // so the file is delivered to its end at every tick
  appendTo(queue(), titled("1"));
  const int writer = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  tick();
  answerAll();
  // The writer appends to the claimed file shortly before its grace period would end.
  ticksFor(alerts::kClaimGraceSeconds - 2);
  writeAll(writer, titled("2"));
  ticksFor(3);  // past the claim's grace, not past the growth's
  answerAll();
  EXPECT_EQ(entries().size(), 2u) << "retired while a writer may still append";
  writeAll(writer, titled("3"));
  ::close(writer);
  ticksFor(alerts::kClaimGraceSeconds - 1);
  answerAll();
  EXPECT_EQ(titles(), (Titles{"1", "2", "3"}));
  EXPECT_EQ(entries().size(), 2u);
  ticksFor(1.5);
  EXPECT_EQ(entries(), std::vector<std::string>{"notify_queue.jsonl"});
}

// --- where alerts go: waiting for the service, outages, a service at its limit, a hung one ---

std::string lines(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += titled(prefix + std::to_string(i));
  return text;
}

TEST_F(Drain, WhileTheRouteIsUnknownNothingIsPostedBanneredOrRecorded) {
  route = alerts::Route::Hold;
  appendTo(queue(), lines("w", 600));
  ticksFor(3);
  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 0));
  // The service answers: every waiting alert goes to it, in file order, once.
  route = alerts::Route::Post;
  for (int i = 0; i < 40 && answered < 600; ++i) {
    now += 0.35;
    tick();
    answerAll();
  }
  Titles expected;
  for (int i = 0; i < 600; ++i) expected.push_back("w" + std::to_string(i));
  EXPECT_EQ(titles(), expected);
  EXPECT_TRUE(banners.empty());
}

TEST_F(Drain, UnansweredPostingsOfAServiceThatLeftArePostedAgainOrBanneredWithTheirCount) {
  appendTo(queue(), lines("o", 100));
  tick();
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight);
  // The first ten are shown (and ten more go out); the service leaves before answering the rest.
  for (size_t i = 0; i < 10; ++i) relay->delivered(posts[i].ticket, now);
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight + 10);
  route = alerts::Route::Hold;
  const size_t before = posts.size();
  for (size_t i = 10; i < before; ++i)
    relay->failed(posts[i].ticket, refused(platform::PostingFailure::NoAnswer, "NoReply"), now);
  ticksFor(2);
  EXPECT_EQ(posts.size(), before) << "posted while no service is there";
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(logged("no answer from the notification service (NoReply)"), 1u);

  // A service is back: the unanswered ones go again first, then the rest; the ten shown stay.
  route = alerts::Route::Post;
  answered = before;
  for (int i = 0; i < 10; ++i) {
    now += 0.35;
    tick();
    answerAll();
  }
  const Titles all = titles();
  Titles shown(all.begin(), all.begin() + 10);
  for (size_t i = before; i < posts.size(); ++i) shown.push_back(posts[i].alert.title);
  Titles expected;
  for (int i = 0; i < 100; ++i) expected.push_back("o" + std::to_string(i));
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(posts.size() - 100, alerts::kMaxPostsInFlight) << "only those in flight repeat";

  // A second outage that lasts: the banner takes what waits and says how many.
  appendTo(queue(), lines("p", 50));
  now += 0.35;
  route = alerts::Route::Hold;
  tick();
  const size_t second = posts.size();
  EXPECT_EQ(second, 100 + alerts::kMaxPostsInFlight) << "nothing goes while the route waits";
  route = alerts::Route::Banner;
  now += 0.35;
  tick();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].count, 50u);
  EXPECT_EQ(banners[0].alert.title, "p49");
  relay->delivered(banners[0].ticket, now);
  const auto names = entries();
  EXPECT_NE(std::find(names.begin(), names.end(), alerts::claimedFileName(2, 10 * 15 + 40 * 16)),
            names.end());
}

TEST_F(Drain, AServiceAtItsLimitGetsTheAlertsAgainWhenRoomIsMadeAndNoneGoesToTheBanner) {
  appendTo(queue(), lines("c", 30));
  tick();
  ASSERT_EQ(posts.size(), 30u);
  // It takes ten and refuses the rest for lack of room.
  for (size_t i = 0; i < 10; ++i) relay->delivered(posts[i].ticket, now);
  for (size_t i = 10; i < 30; ++i)
    relay->failed(posts[i].ticket, refused(platform::PostingFailure::AtCapacity, "full"), now);
  answered = 30;
  ticksFor(0.7);
  EXPECT_EQ(posts.size(), 30u) << "asked again before the back-off";
  // One of ours closes: all waiting go again; it takes one.
  relay->roomMade(now);
  ASSERT_EQ(posts.size(), 50u);
  for (size_t i = 31; i < 50; ++i)
    relay->failed(posts[i].ticket, refused(platform::PostingFailure::AtCapacity, "full"), now);
  relay->delivered(posts[30].ticket, now);
  answered = 50;
  // Without a close, the back-off asks again (after 2 s, the second refusal in a row).
  ticksFor(1.5);
  EXPECT_EQ(posts.size(), 50u);
  ticksFor(1);
  ASSERT_EQ(posts.size(), 69u);
  answerAll();
  std::set<std::string> shown;
  for (const size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30}) shown.insert(posts[i].alert.title);
  for (size_t i = 50; i < posts.size(); ++i) shown.insert(posts[i].alert.title);
  EXPECT_EQ(shown.size(), 30u);
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(logged("at its limit (full)"), 1u);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 10 * 15 + 20 * 16));
}

// notification-daemon as it ships: it takes 21, refuses the rest for lack of room and never
// reports a close, though its bubbles go.
TEST_F(Drain, AServiceThatNeverReportsACloseGetsRoomFromOursThatHaveBeenUpLongEnough) {
  appendTo(queue(), lines("d", 30));
  tick();
  ASSERT_EQ(posts.size(), 30u);
  for (size_t i = 0; i < 21; ++i) relay->delivered(posts[i].ticket, now);
  const auto refuseNew = [&] {
    for (answered = std::max<size_t>(answered, 21); answered < posts.size(); ++answered)
      relay->failed(posts[answered].ticket, refused(platform::PostingFailure::AtCapacity, "full"),
                    now);
  };
  refuseNew();
  EXPECT_TRUE(roomAsked.empty()) << "room made before the service was asked again";
  // The next round asks for room for the nine; none of ours is old enough yet.
  ticksFor(1.1);
  ASSERT_EQ(roomAsked.size(), 1u);
  EXPECT_EQ(roomAsked[0], (std::pair<size_t, double>{9, alerts::kRoomAfterShownSeconds}));
  ASSERT_EQ(posts.size(), 39u);
  refuseNew();
  // Later ours are old enough: nine close and the nine go to the service, which takes them.
  closable = 21;
  ticksFor(2.1);
  ASSERT_EQ(posts.size(), 48u);
  for (; answered < posts.size(); ++answered) relay->delivered(posts[answered].ticket, now);
  std::set<std::string> taken;
  for (size_t i = 0; i < 21; ++i) taken.insert(posts[i].alert.title);
  for (size_t i = 39; i < 48; ++i) taken.insert(posts[i].alert.title);
  EXPECT_EQ(taken.size(), 30u);
  EXPECT_EQ(closable, 12u);
  EXPECT_TRUE(banners.empty());
  EXPECT_EQ(logged("closed 9 of Vonel's notifications"), 1u);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 10 * 15 + 20 * 16));
}

TEST_F(Drain, AServiceThatNeverHasRoomHasTheWaitingAlertsShownAsTheBannerInTheEnd) {
  appendTo(queue(), lines("f", 5));
  tick();
  ASSERT_EQ(posts.size(), 5u);
  // Every round is refused for lack of room: one of ours stays open for good.
  const auto refuseNew = [&] {
    for (; answered < posts.size(); ++answered)
      relay->failed(posts[answered].ticket, refused(platform::PostingFailure::AtCapacity, "full"),
                    now);
  };
  refuseNew();
  for (double waited = 0; waited < alerts::kMaxCapacityWaitSeconds - 1; waited += 0.35) {
    now += 0.35;
    tick();
    refuseNew();
  }
  EXPECT_TRUE(banners.empty()) << "room may still come";
  ticksFor(1.5);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].count, 5u);
  EXPECT_EQ(banners[0].alert.title, "f4");
  relay->delivered(banners[0].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 5 * 15));
  EXPECT_EQ(logged("has had no room"), 1u);
}

TEST_F(Drain, PostingsThatTimeOutGoToOneCountingBannerAndAreLoggedOnce) {
  appendTo(queue(), lines("t", 5));
  tick();
  for (size_t i = 0; i < 5; ++i)
    relay->failed(posts[i].ticket, refused(platform::PostingFailure::TimedOut, "Timeout"), now);
  now += 0.35;
  tick();
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].count, 5u);
  EXPECT_EQ(banners[0].alert.title, "t4");
  EXPECT_EQ(logged("did not answer in time (Timeout)"), 1u);
  relay->delivered(banners[0].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 5 * 15));
}

TEST_F(Drain, AHungServiceCostsOneTimeOutThenTheBacklogGoesToTheBannerUntilItIsTriedAgain) {
  appendTo(queue(), lines("h", 100));
  tick();
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight);
  for (const Handed& post : posts)
    relay->failed(post.ticket, refused(platform::PostingFailure::TimedOut, "Timeout"), now);
  // The rest of the backlog does not wait for a time-out of its own.
  now += 0.35;
  tick();
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight);
  ASSERT_EQ(banners.size(), 1u);
  EXPECT_EQ(banners[0].count, 100u);
  EXPECT_EQ(banners[0].alert.title, "h99");
  relay->delivered(banners[0].ticket, now);
  EXPECT_EQ(entries()[0], alerts::claimedFileName(1, 10 * 15 + 90 * 16));
  // Alerts of the rest go to the banner as well; after it the service is tried again.
  appendTo(queue(), titled("late"));
  now += 0.35;
  tick();
  ASSERT_EQ(banners.size(), 2u);
  EXPECT_EQ(banners[1].alert.title, "late");
  relay->delivered(banners[1].ticket, now);
  now += alerts::kTimedOutServiceRestSeconds;
  appendTo(queue(), titled("again"));
  tick();
  ASSERT_EQ(posts.size(), alerts::kMaxPostsInFlight + 1);
  EXPECT_EQ(posts.back().alert.title, "again");
  EXPECT_EQ(logged("did not answer in time"), 1u);
}

// --- the relay in the application object ------------------------------------------------------

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    p.bundleImpl.userData = temp.path() + "/data";
    app = std::make_shared<AppDelegate>(p, logs.path() + "/vonel.log");
  }
  std::string dataDir() const { return temp.path() + "/data/Vonel"; }
  // The notification service has answered: alerts go to it.
  void grant() { app->notifyRoute.answered(true, 0); }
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
  // Answers every posting not answered yet, with success, and those that the answers bring on.
  void answerAll() {
    while (answered < p.notifications.posted.size()) {
      p.notifications.posted[answered++].completion(std::nullopt);
      p.queue.runUntilIdle();
    }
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
  size_t answered = 0;
};

TEST_F(Relay, GrantedAlertsArePostedInFileOrderWithTheirTexts) {
  grant();
  std::string many;
  for (int i = 0; i < 500; ++i) many += "{\"title\":\"" + std::to_string(i) + "\"}\n";
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n" + many +
         "{\"title\":\"no subtitle\",\"subtitle\":\"\"}\n");
  drain();
  answerAll();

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
}

TEST_F(Relay, AnEmptyTitleIsPassedOnEmpty) {
  grant();
  append("{\"title\":\"\"}\n{\"title\":7}\n");
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"", "Vonel"}));
}

TEST_F(Relay, WithoutAServiceABurstIsOneBannerThatSaysHowManyAlertsItStandsFor) {
  app->notifyRoute.answered(false, 0);
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n");
  drain();
  append("{\"title\":\"1\"}\n{\"title\":\"2\"}\n{\"message\":\"only body\"}\n");
  p.queue.advance(0.35);
  drain();
  append("{\"title\":\"3\"}\n{\"title\":\"4\",\"message\":\"\"}\n");
  p.queue.advance(0.35);
  drain();
  EXPECT_TRUE(p.notifications.posted.empty());
  // Each banner replaced the one before while it was on screen: it stands for its alerts too.
  EXPECT_EQ(banners(), (std::vector<Alert>{{"T", "S", "M"},
                                           {"Vonel", "", "only body\n另有 3 条新预警"},
                                           {"4", "", "另有 5 条新预警"}}));
  EXPECT_EQ(p.events.count("sound.play"), 3u) << "one sound per burst";
}

TEST_F(Relay, AFailedPostingShowsTheSameAlertAsTheBanner) {
  grant();
  append("{\"title\":\"T\",\"subtitle\":\"S\",\"message\":\"M\"}\n{\"title\":\"fine\"}\n");
  drain();
  ASSERT_EQ(p.notifications.posted.size(), 2u);
  // Completions arrive later, possibly on another thread; the banner hops to the main queue.
  p.notifications.posted[1].completion(std::nullopt);
  p.notifications.posted[0].completion(
      refused(platform::PostingFailure::Refused, "server refused"));
  p.queue.runUntilIdle();
  drain();  // the next tick
  EXPECT_EQ(banners(), (std::vector<Alert>{{"T", "S", "M"}}));
}

TEST_F(Relay, ThePostingCompletionKeepsTheApplicationObjectAlive) {
  grant();
  append("{\"title\":\"T\"}\n");
  drain();
  std::weak_ptr<AppDelegate> weak = app;
  app.reset();
  EXPECT_FALSE(weak.expired());
  p.notifications.posted[0].completion(refused());
  p.notifications.posted.clear();
  p.queue.runUntilIdle();
  EXPECT_TRUE(weak.expired());
}

TEST_F(Relay, BadLinesAreDroppedAloneAndTheQueueIsEmptyAfterwards) {
  grant();
  append(
      "{\"title\":\"first\"}\n"
      "{\"title\":\"torn\n"
      "{\"title\":\"\xC3\x28\"}\n"
      "{\"title\":\"third\"}\n");
  drain();
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"first", "\xEF\xBF\xBD(", "third"}));
  EXPECT_EQ(readFile(queue()), "");
}

TEST_F(Relay, NoQueueFileShowsNothingAndCreatesNothing) {
  grant();
  drain();
  EXPECT_TRUE(p.notifications.posted.empty());
  EXPECT_TRUE(banners().empty());
  EXPECT_FALSE(fs::exists(queue()));
}

TEST_F(Relay, QuittingWaitsForAnswersInFlightAndTheNextStartShowsTheRestOnce) {
  grant();
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "{\"title\":\"" + std::to_string(i) + "\"}\n";
  append(lines);
  drain();
  ASSERT_EQ(p.notifications.posted.size(), alerts::kMaxPostsInFlight);
  // The service answers the calls in flight a moment after quitting began.
  p.queue.asyncAfter(0.5, [this] {
    for (auto& posted : p.notifications.posted) posted.completion(std::nullopt);
  });
  app->applicationWillTerminate();
  EXPECT_EQ(p.notifications.posted.size(), alerts::kMaxPostsInFlight) << "posted while quitting";
  std::vector<std::string> shown = postedTitles();
  // The process ends: its drain lock goes with it.
  p.notifications.posted.clear();
  p.queue.runUntilIdle();
  app.reset();

  FakePlatform next;
  next.bundleImpl.userData = p.bundleImpl.userData;
  auto restarted = std::make_shared<AppDelegate>(next, logs.path() + "/vonel.log");
  restarted->notifyRoute.answered(true, 0);
  for (int tick = 0; tick < 5; ++tick) {
    restarted->pollNotifyQueue();
    next.queue.runUntilIdle();
    for (size_t i = 0; i < next.notifications.posted.size(); ++i) {
      if (!next.notifications.posted[i].completion) continue;
      std::exchange(next.notifications.posted[i].completion, nullptr)(std::nullopt);
      next.queue.runUntilIdle();
    }
  }
  for (const auto& n : next.notifications.posted) shown.push_back(n.content.title);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(shown, expected);
}

// The service answers every posting at once, so each claimed file is delivered to its end within
// the ticks: only the grace's growth half keeps it while a writer still appends to it.
TEST_F(Relay, AClaimedFileThatGrewLateInItsGraceOutlastsItsClaimsGrace) {
  app->setupNativeNotifications();
  p.notifications.authorizationCompletion(true, std::nullopt);
  p.notifications.answerAtOnce = platform::PostingAnswer(std::nullopt);
  append(titled("1"));
  const int writer = ::open(queue().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  p.queue.advance(0.35);
  ASSERT_EQ(postedTitles(), (std::vector<std::string>{"1"}));
  p.queue.advance(alerts::kClaimGraceSeconds - 2);
  writeAll(writer, titled("2"));
  p.queue.advance(3);  // past the claim's grace, not past the growth's
  ASSERT_EQ(postedTitles(), (std::vector<std::string>{"1", "2"}));
  writeAll(writer, titled("3"));
  ::close(writer);
  p.queue.advance(1);
  EXPECT_EQ(postedTitles(), (std::vector<std::string>{"1", "2", "3"}));
  p.queue.advance(alerts::kClaimGraceSeconds);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dataDir()))
    if (e.path().filename() != alerts::kDrainLockFileName) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"notify_queue.jsonl"}) << "kept past its grace";
}

TEST_F(Relay, QuittingDoesNotWaitWithoutAnswersPending) {
  grant();
  drain();
  const double before = p.queue.now();
  app->applicationWillTerminate();
  EXPECT_EQ(p.queue.now(), before);
}

}  // namespace
}  // namespace vonel::testing
