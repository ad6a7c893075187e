// The pure logic against small reference models written here, over random
// input from fixed seeds: line cutting over random chunks, the shortcut of
// the line classification against the regular expression, the version
// comparison, the host text protocol over random host answers, XML escaping
// over random bytes, and the registry under concurrent requests.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/intfcom.h"
#include "hostcallback.h"
#include "platform/exceptions.h"
#include "platform/linecutter.h"
#include "platform/stringlist.h"
#include "platform/xmldoc.h"
#include "runner/regexutl.h"
#include "runner/smplexec.h"
#include "support/testfiles.h"

using hoststub::HostCallback;
using hoststub::Op;
using hoststub::TextAnswer;

namespace {

constexpr unsigned kCases = 3000;

std::string printable(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A random text over the given bytes, some of them more likely than others.
std::string randomText(std::mt19937& rng, const std::string& alphabet, std::size_t maxLength) {
  std::string s(std::uniform_int_distribution<std::size_t>(0, maxLength)(rng), '\0');
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

std::string randomBytes(std::mt19937& rng, std::size_t maxLength) {
  std::string s(std::uniform_int_distribution<std::size_t>(0, maxLength)(rng), '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// ---- line cutting ----

// The whole stream at once: a line ends at LF or at a CR not followed by LF;
// CR LF is one end; a line ended by a lone CR is dropped; a rest is a last
// line unless it ends with a CR.
std::vector<std::string> referenceLines(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t p = 0; p < s.size(); ++p) {
    if (s[p] == '\n') {
      std::size_t end = p > start && s[p - 1] == '\r' ? p - 1 : p;
      lines.push_back(s.substr(start, end - start));
      start = p + 1;
    } else if (s[p] == '\r' && p + 1 < s.size() && s[p + 1] != '\n') {
      start = p + 1;
    }
  }
  if (start < s.size() && s.back() != '\r') lines.push_back(s.substr(start));
  return lines;
}

// The lines of the stream fed in random chunks of at most maxChunk bytes.
std::vector<std::string> cutInChunks(const std::string& stream, std::mt19937& rng, std::size_t maxChunk) {
  std::vector<std::string> got;
  platform::TLineCutter cutter;
  auto deliver = [&](std::string_view line) { got.emplace_back(line); };
  for (std::size_t pos = 0; pos < stream.size();) {
    std::size_t n =
        std::min(stream.size() - pos, std::uniform_int_distribution<std::size_t>(0, maxChunk)(rng));
    cutter.Feed(stream.data() + pos, n, deliver);
    pos += n;
  }
  cutter.Finish(deliver);
  return got;
}

TEST(LineCutting, AnyChunkingGivesTheLinesOfTheWholeStream) {
  const std::string alphabet = std::string("ab\r\n\r\n\r\0 x", 11) + "\xff";
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    std::mt19937 rng(seed);
    const std::string stream = randomText(rng, alphabet, 200);
    ASSERT_EQ(cutInChunks(stream, rng, 9), referenceLines(stream))
        << "seed " << seed << ": " << printable(stream);
  }
}

// Lines up to 70 bytes long in chunks up to 100: the search for line ends
// takes its 16-byte steps and their tails, next to every kind of line end
// and chunk border.
TEST(LineCutting, LongLinesInLargeChunksGiveTheLinesOfTheWholeStream) {
  const std::string filler = std::string("ab\0 x\xff\x0b\x0c\x8a\x8d", 10);
  const std::string ends[] = {"\n", "\r\n", "\r", "\r\r\n", "\n\r"};
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    std::mt19937 rng(seed);
    std::string stream;
    const std::size_t lines = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
    for (std::size_t i = 0; i < lines; ++i)
      stream += randomText(rng, filler, 70) + ends[std::uniform_int_distribution<std::size_t>(0, 4)(rng)];
    stream += randomText(rng, filler, 70);
    ASSERT_EQ(cutInChunks(stream, rng, 100), referenceLines(stream))
        << "seed " << seed << ": " << printable(stream);
  }
}

// ---- the classification's shortcut ----

// Lines that the shortcut passes over are exactly those in which the
// regular expression finds no match: the shortcut changes no answer.
TEST(LineClassification, ShortcutAnswersAsTheRegularExpression) {
  const std::string alphabet = "[[]]   ab";
  const std::string pattern = "\\[(.*)\\] \\[(.*)\\] (.*)";
  std::size_t matched = 0;
  for (unsigned seed = 1; seed <= 20 * kCases; ++seed) {
    std::mt19937 rng(seed);
    const std::string line = randomText(rng, alphabet, seed % 10 == 0 ? 400 : 24);
    platform::TJclStringList groups;
    const bool match = runner::listGrouped(line, pattern, "i", groups) != 0;
    matched += match;
    ASSERT_EQ(runner::mayHoldBracketedFields(line), match) << "seed " << seed << ": " << line;
  }
  // Both answers were well represented.
  EXPECT_GT(matched, kCases);
  EXPECT_LT(matched, 19 * kCases);
}

// ---- version comparison ----

struct ModelOverflow {};

// A part's leading digits as a number that must fit 31 bits, and the rest.
int32_t modelNumber(const std::string& part, std::string& suffix) {
  int64_t n = 0;
  std::size_t i = 0;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') {
    n = n * 10 + (part[i++] - '0');
    if (n > INT32_MAX) throw ModelOverflow{};
  }
  suffix = part.substr(i);
  return static_cast<int32_t>(n);
}

int32_t modelSimple(const std::string& a, const std::string& b) {
  std::string xa, xb;
  int32_t na = modelNumber(a, xa);
  int32_t nb = modelNumber(b, xb);
  if (na != nb) return na < nb ? -1 : 1;
  for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i)
    if (xa[i] != xb[i]) return static_cast<unsigned char>(xa[i]) - static_cast<unsigned char>(xb[i]);
  return static_cast<int32_t>(xa.size()) - static_cast<int32_t>(xb.size());
}

std::string modelFirst(std::string& s) {
  std::size_t dot = s.find('.');
  if (dot == std::string::npos) {
    std::string all = s;
    s.clear();
    return all;
  }
  std::string part = s.substr(0, dot);
  s.erase(0, dot + 1);
  std::size_t b = 0, e = part.size();
  while (b < e && static_cast<unsigned char>(part[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(part[e - 1]) <= 32) --e;
  return part.substr(b, e - b);
}

int32_t modelCompare(std::string a, std::string b) {
  while (a != b) {
    if (a.empty()) return -1;
    if (b.empty()) return 1;
    std::string pa = modelFirst(a), pb = modelFirst(b);
    if (int32_t r = modelSimple(pa, pb)) return r;
  }
  return 0;
}

std::string randomVersion(std::mt19937& rng) {
  static const std::string alphabet = std::string("0123456789....  \taB-\0", 22);
  std::string s = randomText(rng, alphabet, 14);
  // Now and then a digit run that may not fit 32 bits.
  if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
    std::string run =
        std::to_string(std::uniform_int_distribution<uint64_t>(2147483000ull, 9999999999ull)(rng));
    s.insert(std::uniform_int_distribution<std::size_t>(0, s.size())(rng), run);
  }
  return s;
}

TEST(VersionComparison, AgreesWithTheModelAndOnlyOverflowRaises) {
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    std::mt19937 rng(seed);
    std::string a = randomVersion(rng);
    // Often a close relative of the first, so that later parts get compared.
    std::string b = std::uniform_int_distribution<int>(0, 2)(rng) == 0 ? randomVersion(rng) : a;
    if (b == a && !b.empty()) b[std::uniform_int_distribution<std::size_t>(0, b.size() - 1)(rng)] = '7';
    std::optional<int32_t> expected;
    try {
      expected = modelCompare(a, b);
    } catch (const ModelOverflow&) {
    }
    const std::string what =
        "seed " + std::to_string(seed) + ": '" + printable(a) + "' vs '" + printable(b) + "'";
    try {
      int32_t got = intfcom::CompareVersions(a, b);
      ASSERT_TRUE(expected.has_value()) << what << ": no overflow raised";
      ASSERT_EQ(got, *expected) << what;
    } catch (const platform::EIntOverflow& e) {
      ASSERT_FALSE(expected.has_value()) << what << ": unexpected overflow";
      ASSERT_EQ(e.message(), "Integer overflow");
    }
  }
}

// ---- the host text protocol ----

class TextProtocol : public ::testing::Test {
 protected:
  void SetUp() override { intfcom::StoreCallBack(host.iface()); }
  void TearDown() override { intfcom::UnloadStep(); }
  HostCallback host;
};

TextAnswer randomAnswer(std::mt19937& rng) {
  TextAnswer a;
  a.result = std::uniform_int_distribution<int>(0, 5)(rng) != 0;
  if (std::uniform_int_distribution<int>(0, 7)(rng) != 0) {
    std::size_t size = std::uniform_int_distribution<int>(0, 1)(rng)
                           ? std::uniform_int_distribution<std::size_t>(0, 20)(rng)
                           : std::uniform_int_distribution<std::size_t>(240, 700)(rng);
    a.bytes = randomBytes(rng, 0);
    a.bytes->resize(size);
    for (char& c : *a.bytes) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
  }
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      a.length = std::uniform_int_distribution<int32_t>(-300, 0)(rng);
      break;
    case 1:
      a.length = std::uniform_int_distribution<int32_t>(1, 800)(rng);
      break;
    default:
      break;  // the size of the bytes
  }
  a.copyWhenTooLong = std::uniform_int_distribution<int>(0, 1)(rng) != 0;
  return a;
}

// What the protocol yields, as far as the host's answers determine it: the
// text's length and its first bytes (beyond what the host copied the buffer
// holds whatever it held), or the default.
struct Expected {
  bool byDefault = false;
  std::size_t length = 0;
  std::string known;
  std::vector<int32_t> offered;
};

// What the stand-in copies into a buffer of `offered` bytes.
std::string copiedBy(const TextAnswer& a, int32_t offered, int32_t reported) {
  const std::string bytes = a.bytes.value_or("");
  if (reported > 0 && reported <= offered) return bytes.substr(0, reported);
  if (reported > offered && offered > 0 && a.copyWhenTooLong) return bytes.substr(0, offered);
  return std::string();
}

Expected model(const TextAnswer& first, const TextAnswer& second) {
  auto reportedBy = [](const TextAnswer& a) {
    return a.length.value_or(static_cast<int32_t>(a.bytes.value_or("").size()));
  };
  Expected e;
  e.offered.push_back(256);
  // A host that leaves the length alone leaves our 256.
  const bool writes1 = first.bytes || first.length;
  const int32_t r1 = writes1 ? reportedBy(first) : 256;
  if (!first.result) return {true, 0, "", e.offered};
  if (r1 <= 256) {
    e.length = r1 <= 0 ? 0 : r1;
    e.known = copiedBy(first, 256, r1).substr(0, e.length);
    return e;
  }
  e.offered.push_back(r1);
  const bool writes2 = second.bytes || second.length;
  const int32_t r2 = writes2 ? reportedBy(second) : r1;
  if (!second.result) return {true, 0, "", e.offered};
  e.length = r2 <= 0 ? 0 : std::min(r2, r1);
  e.known = copiedBy(second, r1, r2).substr(0, e.length);
  return e;
}

TEST_F(TextProtocol, RandomHostAnswers) {
  for (unsigned seed = 1; seed <= kCases; ++seed) {
    std::mt19937 rng(seed);
    const TextAnswer first = randomAnswer(rng), second = randomAnswer(rng);
    // A Boolean answer counts by its lowest byte alone.
    const uint32_t high = std::uniform_int_distribution<uint32_t>(0, 0xFFFFFF)(rng) << 8;
    host.setBoolEax(high | 1, high);
    host.clearCalls();
    host.setStrSys(0, "#SYS#P", {first, second});
    const Expected e = model(first, second);
    const std::string what = "seed " + std::to_string(seed);
    const std::string got = intfcom::tInterfaceCommon::GetStrSysParameter(0, "#SYS#P", "DEFAULT");
    if (e.byDefault) {
      ASSERT_EQ(got, "DEFAULT") << what;
    } else {
      ASSERT_EQ(got.size(), e.length) << what;
      ASSERT_EQ(got.substr(0, e.known.size()), e.known) << what;
    }
    auto calls = host.callsOf(Op::GetStrSysParameter);
    ASSERT_EQ(calls.size(), e.offered.size()) << what;
    for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].offered, e.offered[i]) << what;
  }
}

// ---- XML escaping ----

// One byte as the saved file holds it: escaped, or converted from the ANSI
// code page to UTF-8.
std::string savedForm(unsigned char b) {
  switch (b) {
    case '"':
      return "&quot;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      break;
  }
  wchar_t wide[2];
  const char c = static_cast<char>(b);
  int n = MultiByteToWideChar(CP_ACP, 0, &c, 1, wide, 2);
  char utf8[8];
  int m = WideCharToMultiByte(CP_UTF8, 0, wide, n, utf8, sizeof utf8, nullptr, nullptr);
  return std::string(utf8, m);
}

TEST(XmlEscaping, RandomBytesAreSavedEscapedAndConverted) {
  CPINFO cp{};
  GetCPInfo(CP_ACP, &cp);
  ASSERT_EQ(cp.MaxCharSize, 1u) << "the model covers single-byte code pages";
  testing_support::ScratchFolder dir;
  const std::string file = dir.file("doc.xml");
  for (unsigned seed = 1; seed <= 500; ++seed) {
    std::mt19937 rng(seed);
    const std::string value = randomBytes(rng, 120);
    auto doc = platform::CreateXmlDocument("pluginConfig");
    doc->DocumentElement()->SetValues("v", value);
    doc->Save(file);
    const std::string saved = testing_support::readFile(file);
    std::string expected;
    for (unsigned char b : value) expected += savedForm(b);
    const std::string open = "<v>", close = "</v>";
    const std::size_t at = saved.find(open);
    ASSERT_NE(at, std::string::npos) << "seed " << seed;
    const std::size_t end = saved.find(close, at);
    ASSERT_NE(end, std::string::npos) << "seed " << seed;
    ASSERT_EQ(printable(saved.substr(at + open.size(), end - at - open.size())), printable(expected))
        << "seed " << seed << ": " << printable(value);
    ASSERT_EQ(saved.substr(end), "</v>\r\n</pluginConfig>") << "seed " << seed;
  }
}

// ---- the registry under concurrent requests ----

// Counts its initialisations, so that each object shows it ran once.
class TCounted : public intfcom::tInterfaceCommon {
 public:
  TCounted(intfcom::tInterfaceClass cls, int32_t n)
      : tInterfaceCommon(cls, n, intfcom::HostInterfaces::CommonAndServer) {}
  ~TCounted() override {
    if (initialised.load() != 1) ++badObjects;
  }
  mv8::tInterfaceError Initialize() override {
    ++initialised;
    return mv8::ierOk;
  }
  std::atomic<int> initialised{0};
  static inline std::atomic<int> badObjects{0};
};

// What the test knows of a number: who holds it (by the test's own account)
// and the object they hold.
struct Holding {
  int holders = 0;
  unsigned life = 0;
  void* object = nullptr;
};

TEST(Registry, ConcurrentRequestsShareEachLivingNumbersObject) {
  static const intfcom::tInterfaceClassOf<TCounted> countedClass;
  intfcom::InterfaceClass = &countedClass;
  HostCallback host;
  host.setIntSys(0, "#SYS#CheckDBVersion", 89);
  constexpr int kThreads = 8, kNumbers = 16, kCycles = 4000;
  std::mutex mutex;
  Holding numbers[kNumbers];
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      std::vector<std::pair<int, void*>> held;
      for (int i = 0; i < kCycles; ++i) {
        if (held.size() < 3 && (held.empty() || rng() % 2)) {
          int n = static_cast<int>(rng() % kNumbers);
          unsigned life0;
          bool heldBefore;
          {
            std::lock_guard lock(mutex);
            life0 = numbers[n].life;
            heldBefore = numbers[n].holders > 0;
          }
          void* var = nullptr;
          int32_t version = 22;
          if (GetMV8ServerInterface(&version, host.iface(), n,
                                    reinterpret_cast<mv8::iMV8ServerInterface**>(&var)) != 0) {
            ++failures;
            continue;
          }
          std::lock_guard lock(mutex);
          Holding& h = numbers[n];
          // Held by someone from before the request to after it: that object.
          if (heldBefore && h.life == life0 && h.holders > 0 && h.object != var) ++mismatches;
          if (h.holders++ == 0) {
            ++h.life;
            h.object = var;
          }
          held.emplace_back(n, var);
        } else {
          auto [n, var] = held.back();
          held.pop_back();
          std::lock_guard lock(mutex);
          --numbers[n].holders;
          static_cast<mv8::iMV8ServerInterface*>(var)->Release();
        }
      }
      for (auto [n, var] : held) {
        std::lock_guard lock(mutex);
        --numbers[n].holders;
        static_cast<mv8::iMV8ServerInterface*>(var)->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(TCounted::badObjects.load(), 0) << "objects not initialised exactly once";
  EXPECT_EQ(intfcom::registry::Count(), 0u);
  intfcom::UnloadStep();
  EXPECT_EQ(host.refCount(), 0u);
  intfcom::InterfaceClass = intfcom::tInterfaceCommonClass();
}

}  // namespace
