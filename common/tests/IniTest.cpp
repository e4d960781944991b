#include "Ini.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ScratchDir.h"

namespace {
namespace QM_FILE_ID {

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch_.Made()); }

  std::string Path(const char* name) const { return scratch_.Path(name); }
  void WriteFile(const char* name, const std::string& text) const { scratch_.Write(name, text); }
  static std::string ReadFile(const std::string& path) { return ScratchDir::Read(path); }
  size_t EntryCount() const { return scratch_.EntryCount(); }

  ScratchDir scratch_{"qm-ini"};
};

// Every rule of the loader in one file, with CR LF, lone CR and LF endings.
const char kFixture[] =
    "a=1\r\n"
    "[s]\n"
    " b  =  2  \n"
    "; comment=1\n"
    "// comment=2\r"
    "=x\n"
    "x\n"
    "#c=1\n"
    "[t]\n"
    "k=first\n"
    "k=second\n"
    "[s]  \n"
    "[s]\n"
    "c=3\n"
    "[]\n"
    "e=5\n"
    "[empty]";

const char kFixtureSaved[] =
    "[]\na=1\ne=5\n\n"
    "[s]\n b=2  \n#c=1\nc=3\n\n"
    "[t]\nk=first\nk=second\n\n"
    "[empty]\n\n";

TEST_F(IniTest, LoadsEditsAndSavesTheFileFormat) {
  WriteFile("f.ini", kFixture);
  CIni ini(Path("f.ini").c_str());
  ASSERT_TRUE(ini.LoadIniFile());
  EXPECT_TRUE(ini.CheckLoad());
  ASSERT_EQ(ini.GetSectionCount(), 4);
  EXPECT_STREQ(ini.GetSectionName(0), "");
  EXPECT_STREQ(ini.GetSectionName(1), "s");
  EXPECT_STREQ(ini.GetSectionName(3), "empty");
  EXPECT_STREQ(ini.GetKeyValue("", "e", nullptr), "5");
  EXPECT_STREQ(ini.GetKeyName(1, 0, nullptr), " b");  // leading blanks stay
  EXPECT_STREQ(ini.GetKeyValue(1, 0, nullptr), "2  ");  // trailing blanks stay
  EXPECT_STREQ(ini.GetKeyValue("s", "#c", nullptr), "1");
  EXPECT_EQ(ini.GetKeyCount("t"), 2);
  EXPECT_EQ(ini.FindKey("t", "k"), 0);
  EXPECT_EQ(ini.GetKeyCount("empty"), 0);

  ASSERT_TRUE(ini.SaveIniFile());
  EXPECT_EQ(ReadFile(Path("f.ini")), kFixtureSaved);

  // Edit and save again; the reload sees exactly the edited document.
  EXPECT_TRUE(ini.SetKeyValue("t", 1, "third"));
  EXPECT_TRUE(ini.AddKeyValue("new", "n", "v"));
  EXPECT_TRUE(ini.DelSection("empty"));
  EXPECT_TRUE(ini.SetSectionName("", "top"));
  ASSERT_TRUE(ini.SaveIniFile());
  CIni reloaded(Path("f.ini").c_str());
  ASSERT_TRUE(reloaded.LoadIniFile());
  EXPECT_EQ(reloaded.GetSectionCount(), 4);
  EXPECT_STREQ(reloaded.GetKeyValue("t", "k", nullptr), "first");
  EXPECT_STREQ(reloaded.GetKeyValue(2, 1, nullptr), "third");
  EXPECT_STREQ(reloaded.GetKeyValue("new", "n", nullptr), "v");
  EXPECT_STREQ(reloaded.GetKeyValue("top", "a", nullptr), "1");
  EXPECT_EQ(EntryCount(), 1u);  // no temporary file left behind
}

TEST_F(IniTest, IndexAndNameLookups) {
  CIni ini;
  EXPECT_TRUE(ini.AddSection("s"));
  EXPECT_FALSE(ini.AddSection("s"));
  EXPECT_TRUE(ini.AddKeyValue(0, "k", "1"));
  EXPECT_TRUE(ini.AddKeyValue(0, "k", "2"));
  EXPECT_FALSE(ini.AddKeyValue(1, "k", "3"));
  EXPECT_EQ(ini.FindKey(0, "k"), 0);
  EXPECT_EQ(ini.GetKeyCount(0), 2);
  EXPECT_EQ(ini.FindKey(1, "k"), -1);
  EXPECT_EQ(ini.FindKey("nope", "k"), -1);
  EXPECT_EQ(ini.FindSection("S"), -1);  // case-sensitive

  const char* def = "def";
  EXPECT_EQ(ini.GetKeyValue(1, 0, def), def);   // section index == count
  EXPECT_EQ(ini.GetKeyValue(-1, 0, def), def);
  EXPECT_STREQ(ini.GetKeyValue(0, 2, def), "");  // valid section, key one past the end
  EXPECT_EQ(ini.GetKeyName(1, 0, def), def);
  EXPECT_STREQ(ini.GetKeyName(0, -1, def), "");
  EXPECT_EQ(ini.GetKeyName("nope", 0, def), def);
  EXPECT_STREQ(ini.GetKeyName("s", 5, def), "");
  EXPECT_EQ(ini.GetKeyValue(0, "missing", def), def);
  EXPECT_EQ(ini.GetKeyValue("nope", "k", def), def);
  EXPECT_STREQ(ini.GetSectionName(7), "");

  EXPECT_FALSE(ini.SetKeyValue("s", "missing", "x"));  // no key is added
  EXPECT_EQ(ini.GetKeyCount(0), 2);
  EXPECT_TRUE(ini.SetKeyValue("s", "k", "first"));
  EXPECT_STREQ(ini.GetKeyValue(0, 1, nullptr), "2");
  EXPECT_TRUE(ini.SetKeyName("s", "k", "r"));  // every key of that name
  EXPECT_EQ(ini.FindKey(0, "k"), -1);
  EXPECT_EQ(ini.FindKey(0, "r"), 0);
  EXPECT_TRUE(ini.SetKeyName(0, 1, "q"));
  EXPECT_FALSE(ini.SetKeyName(0, 2, "q"));
  EXPECT_TRUE(ini.SetSectionName("s", "u"));
  EXPECT_FALSE(ini.SetSectionName("s", "v"));
  EXPECT_FALSE(ini.SetSectionName(3, "v"));
}

TEST_F(IniTest, DeletingKeysAndSections) {
  CIni ini;
  ini.AddKeyValue("s", "a", "1");
  ini.AddKeyValue("s", "b", "2");
  ini.AddKeyValue("s", "a", "3");
  EXPECT_FALSE(ini.DelKey(0, 99));  // nothing to delete
  EXPECT_FALSE(ini.DelKey(0, -1));
  EXPECT_FALSE(ini.DelKey(5, 0));
  EXPECT_EQ(ini.GetKeyCount(0), 3);
  EXPECT_TRUE(ini.DelKey("s", "a"));  // every key of that name
  EXPECT_EQ(ini.GetKeyCount(0), 1);
  EXPECT_FALSE(ini.DelKey("s", "a"));
  EXPECT_TRUE(ini.DelKey("s", 0));
  EXPECT_EQ(ini.GetKeyCount("s"), 0);
  EXPECT_FALSE(ini.DelSection("nope"));
  EXPECT_TRUE(ini.DelSection(0));
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_FALSE(ini.DelSection(0));
}

TEST_F(IniTest, AnnexMergesKeysBySectionName) {
  CIni a, b;
  a.AddKeyValue("s", "k", "1");
  b.AddKeyValue("t", "x", "2");
  b.AddSection("keyless");
  b.AddKeyValue("s", "k", "3");
  EXPECT_TRUE(a.AnnexFile(b));
  EXPECT_EQ(a.GetSectionCount(), 2);  // the key-less section is not copied
  EXPECT_EQ(a.GetKeyCount("s"), 2);
  EXPECT_STREQ(a.GetKeyValue(0, 1, nullptr), "3");
  EXPECT_STREQ(a.GetKeyValue("t", "x", nullptr), "2");

  // Into itself: one copy of every key it held at the start.
  EXPECT_TRUE(a.AnnexFile(a));
  EXPECT_EQ(a.GetKeyCount("s"), 4);
  EXPECT_EQ(a.GetKeyCount("t"), 2);
  CIni empty;
  EXPECT_FALSE(a.AnnexFile(empty));
}

TEST_F(IniTest, LineBreaksAreRefusedEverywhere) {
  CIni ini(Path("f.ini").c_str());
  ASSERT_TRUE(ini.AddKeyValue("s", "k", "v"));
  EXPECT_FALSE(ini.SetKeyValue(0, 0, "v\n[evil]\nx=1"));
  EXPECT_FALSE(ini.SetKeyValue("s", "k", "v\r"));
  EXPECT_FALSE(ini.AddKeyValue("s", "k2", "a\nb"));
  EXPECT_FALSE(ini.AddKeyValue(0, "k\n2", "b"));
  EXPECT_FALSE(ini.AddKeyValue("s\nt", "k", "b"));
  EXPECT_FALSE(ini.AddSection("x\r\ny"));
  EXPECT_FALSE(ini.SetSectionName(0, "s\n"));
  EXPECT_FALSE(ini.SetKeyName(0, 0, "\nk"));
  EXPECT_FALSE(ini.SetKeyName("s", "k", "\nk"));
  EXPECT_EQ(ini.GetSectionCount(), 1);
  EXPECT_EQ(ini.GetKeyCount(0), 1);
  EXPECT_STREQ(ini.GetKeyValue(0, 0, nullptr), "v");
  EXPECT_STREQ(ini.GetKeyName(0, 0, nullptr), "k");

  // The index form underneath refuses too, and so saving would.
  IniData data;
  EXPECT_EQ(data.AddSection("a\nb"), -1);
  EXPECT_FALSE(data.AddKeyValue(0, "k", "v\n"));
  EXPECT_EQ(data.GetCount(), 0);
}

// Keys and values the file cannot carry: the line key=value would load back
// as another key or value, as a header or comment, or not at all.
struct RefusedPair {
  const char* key;
  const char* value;
  const char* why;
};
const RefusedPair kRefusedPairs[] = {
    {"", "v", "empty key: the line starts with ="},
    {"", "", "empty key and value: a one-character line"},
    {"k=x", "v", "= in the key: the line splits at the first ="},
    {"=", "v", "= alone"},
    {"k ", "v", "trailing blank in the key"},
    {"k\t", "v", "trailing TAB in the key"},
    {" ", "v", "a key of blanks"},
    {"k", " v", "leading blank in the value"},
    {"k", "\tv", "leading TAB in the value"},
    {"; gone", "v", "comment"},
    {";", "v", "comment"},
    {"//k", "v", "comment"},
    {"[evil", "x]", "reads as a header"},
    {"[", "]", "reads as a header"},
    {"k\n", "v", "line break"},
    {"k", "v\r", "line break"},
};

// Every section, key and value of a document, for comparing documents.
std::string Dump(const CIni& ini) {
  std::string out;
  for (int s = 0; s < ini.GetSectionCount(); ++s) {
    out += "[" + std::string(ini.GetSectionName(s)) + "]";
    for (int k = 0; k < ini.GetKeyCount(s); ++k) {
      out += " <" + std::string(ini.GetKeyName(s, k, "")) + ">=<" + ini.GetKeyValue(s, k, "") + ">";
    }
    out += "\n";
  }
  return out;
}

// Each refused pair through every setter that can form it: adding it, giving
// a key of that name the value, or giving a key with that value the name.
TEST_F(IniTest, KeysAndValuesThatWouldNotLoadBackAreRefused) {
  for (const RefusedPair& c : kRefusedPairs) {
    CIni ini;
    ASSERT_TRUE(ini.AddKeyValue("s", "k", "v"));
    // A key named c.key and a key holding c.value, where the file allows them.
    const bool haveNamed = ini.AddKeyValue("s", c.key, "plain");
    const bool haveValued = ini.AddKeyValue("s", "plain", c.value);
    EXPECT_TRUE(haveNamed || haveValued) << c.why << ": no setter was tried";
    const std::string before = Dump(ini);

    EXPECT_FALSE(ini.AddKeyValue("s", c.key, c.value)) << c.why;
    EXPECT_FALSE(ini.AddKeyValue("new", c.key, c.value)) << c.why;
    EXPECT_FALSE(ini.AddKeyValue(0, c.key, c.value)) << c.why;
    if (haveNamed) {
      const int k = ini.FindKey(0, c.key);
      EXPECT_FALSE(ini.SetKeyValue(0, k, c.value)) << c.why;
      EXPECT_FALSE(ini.SetKeyValue("s", k, c.value)) << c.why;
      EXPECT_FALSE(ini.SetKeyValue("s", c.key, c.value)) << c.why;
    }
    if (haveValued) {
      const int k = ini.FindKey(0, "plain");
      EXPECT_FALSE(ini.SetKeyName(0, k, c.key)) << c.why;
      EXPECT_FALSE(ini.SetKeyName("s", k, c.key)) << c.why;
      EXPECT_FALSE(ini.SetKeyName("s", "plain", c.key)) << c.why;
    }
    EXPECT_EQ(Dump(ini), before) << c.why;

    IniData data;
    EXPECT_FALSE(data.AddKeyValue(0, c.key, c.value)) << c.why;
    EXPECT_EQ(data.GetCount(), 0) << c.why;
  }
}

// A rename that suits one key of the name but not another renames none.
TEST_F(IniTest, RenamingEveryKeyOfANameIsAllOrNothing) {
  CIni ini;
  ASSERT_TRUE(ini.AddKeyValue("s", "k", "fine"));
  ASSERT_TRUE(ini.AddKeyValue("s", "k", "ends]"));
  EXPECT_FALSE(ini.SetKeyName("s", "k", "[k"));
  EXPECT_EQ(ini.FindKey("s", "[k"), -1);
  EXPECT_EQ(ini.GetKeyCount("s"), 2);
  EXPECT_TRUE(ini.SetKeyName("s", "k", "k2"));
  EXPECT_EQ(ini.FindKey("s", "k2"), 0);
  EXPECT_EQ(ini.GetKeyCount("s"), 2);
}

// Two sections of one name would load back as one: renaming refuses it.
TEST_F(IniTest, SectionNamesStayDistinct) {
  CIni ini;
  ASSERT_TRUE(ini.AddKeyValue("s", "a", "1"));
  ASSERT_TRUE(ini.AddKeyValue("t", "b", "2"));
  EXPECT_FALSE(ini.SetSectionName(1, "s"));
  EXPECT_FALSE(ini.SetSectionName("t", "s"));
  EXPECT_TRUE(ini.SetSectionName("t", "t")) << "its own name again";
  EXPECT_EQ(Dump(ini), "[s] <a>=<1>\n[t] <b>=<2>\n");
}

// Sections are found by name through an index: it follows renames,
// deletions (which move later sections down) and clears, and with names
// that repeat (sections added without the check) it answers the first.
TEST_F(IniTest, SectionLookupsFollowEveryEdit) {
  IniData data;
  for (const char* name : {"a", "b", "c", "b", "d"}) data.AddSection(name);
  EXPECT_EQ(data.FindSection("b"), 1);
  EXPECT_EQ(data.FindSection("d"), 4);
  EXPECT_EQ(data.FindSection("zz"), -1);
  EXPECT_TRUE(data.DelSection(0));
  EXPECT_EQ(data.FindSection("a"), -1);
  EXPECT_EQ(data.FindSection("b"), 0);
  EXPECT_EQ(data.FindSection("c"), 1);
  EXPECT_EQ(data.FindSection("d"), 3);
  EXPECT_TRUE(data.SetSectionName(0, "e"));  // the first "b" goes: the second is found
  EXPECT_EQ(data.FindSection("b"), 2);
  EXPECT_EQ(data.FindSection("e"), 0);
  EXPECT_TRUE(data.SetSectionName(2, "f"));
  EXPECT_EQ(data.FindSection("b"), -1);
  EXPECT_EQ(data.FindSection("f"), 2);
  EXPECT_TRUE(data.SetSectionName(2, "b"));
  EXPECT_EQ(data.FindSection("b"), 2);
  EXPECT_EQ(data.FindSection("f"), -1);
  data.Clear();
  EXPECT_EQ(data.FindSection("b"), -1);
  EXPECT_EQ(data.AddSection("b"), 0);
  EXPECT_EQ(data.FindSection("b"), 0);

  // A load of many sections, each header met again later, merges them.
  std::string text;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2000; ++i) text += "[s" + std::to_string(i) + "]\nk" + std::to_string(round) + "=v\n";
  }
  WriteFile("many.ini", text);
  CIni ini(Path("many.ini").c_str());
  ASSERT_TRUE(ini.LoadIniFile());
  EXPECT_EQ(ini.GetSectionCount(), 2000);
  EXPECT_EQ(ini.FindSection("s1999"), 1999);
  EXPECT_EQ(ini.GetKeyCount("s1234"), 2);
  EXPECT_STREQ(ini.GetKeyName("s1234", 1, "?"), "k1");
}

// Every odd form the file can carry comes back exactly as it was written,
// through a file name of 250 bytes (the longest the system takes is 255).
TEST_F(IniTest, EveryAcceptedFormLoadsBackUnchanged) {
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } forms[] = {
      {"", "k", ""},
      {"", " leading blank key", "trailing blank value  "},
      {"", "\tleading TAB", "trailing TAB\t"},
      {"", "[open", "value"},
      {"", "[open", ""},
      {"", "[both]", "x"},
      {"", "key]", "]"},
      {"", "a b", "c = d = e"},
      {"", "k;", ";v"},
      {"", "/k", "//v"},
      {"", "#k", "#v"},
      {"", "k", "[v]"},
      {"[x]", "k", "v"},
      {" padded ", "k", "v"},
      {"a=b", "k", "v"},
      {";s", "k", "v"},
      {"//s", "k", "v"},
      {"]", "k", "v"},
      {"keyless", nullptr, nullptr},
  };
  const std::string name(250, 'n');
  CIni ini(Path(name.c_str()).c_str());
  for (const auto& f : forms) {
    if (f.key == nullptr) {
      ASSERT_TRUE(ini.AddSection(f.section)) << f.section;
    } else {
      ASSERT_TRUE(ini.AddKeyValue(f.section, f.key, f.value)) << f.key;
    }
  }
  // Values set on keys already there, and renamed keys, are checked alike.
  ASSERT_TRUE(ini.SetKeyValue("", "k", "set later  "));
  ASSERT_TRUE(ini.SetKeyName("[x]", 0, " renamed"));
  ASSERT_TRUE(ini.SaveIniFile());
  CIni reloaded(Path(name.c_str()).c_str());
  ASSERT_TRUE(reloaded.LoadIniFile());
  EXPECT_EQ(Dump(reloaded), Dump(ini));
  EXPECT_EQ(EntryCount(), 1u) << "no temporary file left";
}

// Blanks alone before the "=" are no key: such lines are ignored on loading,
// as the document could not save them.
TEST_F(IniTest, ALineWithOnlyBlanksBeforeTheEqualSignIsIgnored) {
  WriteFile("f.ini", "[s]\n =x\n\t = y\nk=v\n");
  CIni ini(Path("f.ini").c_str());
  ASSERT_TRUE(ini.LoadIniFile());
  EXPECT_EQ(Dump(ini), "[s] <k>=<v>\n");
  ASSERT_TRUE(ini.SaveIniFile());
}

TEST_F(IniTest, LoadFailures) {
  CIni ini;
  ini.AddKeyValue("s", "k", "v");
  EXPECT_FALSE(ini.LoadIniFile());  // no file name: the document stays
  EXPECT_EQ(ini.GetSectionCount(), 1);
  ini.SetFileName(Path("missing.ini").c_str());
  EXPECT_FALSE(ini.LoadIniFile());  // emptied, not loaded
  EXPECT_EQ(ini.GetSectionCount(), 0);
  EXPECT_FALSE(ini.CheckLoad());
  ini.SetFileName(scratch_.Dir().c_str());
  EXPECT_FALSE(ini.LoadIniFile());  // a directory
  WriteFile("empty.ini", "");
  ini.SetFileName(Path("empty.ini").c_str());
  EXPECT_TRUE(ini.LoadIniFile());
  EXPECT_EQ(ini.GetSectionCount(), 0);
}

TEST_F(IniTest, SaveRefusesAndNeverDamagesTheTarget) {
  CIni ini;
  EXPECT_FALSE(ini.SaveIniFile());  // no section, no name
  ini.AddKeyValue("s", "k", "v");
  EXPECT_FALSE(ini.SaveIniFile());  // no name

  ini.SetFileName("/dev/full");
  EXPECT_FALSE(ini.SaveIniFile());
  ini.SetFileName(Path("no/such/dir/f.ini").c_str());
  EXPECT_FALSE(ini.SaveIniFile());
  ini.SetFileName(scratch_.Dir().c_str());
  EXPECT_FALSE(ini.SaveIniFile());

  // A save whose writing fails leaves the existing file whole. The file size
  // limit makes the write fail even for root; it is set in a child process.
  const std::string target = Path("keep.ini");
  WriteFile("keep.ini", "[old]\nk=v\n\n");
  chmod(target.c_str(), 0640);
  for (int i = 0; i < 100; ++i) ini.AddKeyValue("s", "key", "a value long enough to pass the limit");
  ini.SetFileName(target.c_str());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64, 64};
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(ini.SaveIniFile() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed save answered true";
  EXPECT_EQ(ReadFile(target), "[old]\nk=v\n\n");
  EXPECT_EQ(EntryCount(), 1u);  // the temporary file is gone

  // A good save replaces the file and keeps its permission bits.
  ASSERT_TRUE(ini.SaveIniFile());
  EXPECT_EQ(ReadFile(target).substr(0, 10), "[s]\nk=v\nke");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(EntryCount(), 1u);

  // A symbolic link stays a link to the saved file.
  const std::string link = Path("link.ini");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  CIni viaLink(link.c_str());
  viaLink.AddKeyValue("l", "k", "v");
  ASSERT_TRUE(viaLink.SaveIniFile());
  struct stat lst;
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(ReadFile(target), "[l]\nk=v\n\n");
}

}  // namespace QM_FILE_ID
}  // namespace
