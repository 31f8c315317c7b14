// Snapshot files on their own: which names may name one, the file's form and its errors, and the folder's
// writes (whole, then renamed) and listing (bad files listed with their reason beside the good ones).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "snapshot.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;
using namespace qvsnap;

// Gives a test its own folder for as long as the object lives. Tests declare it ahead of their
// store, so it is destroyed after the store and takes with it whatever was written below it.
class TempFolder {
  public:
    // May only be made inside a running test, since current_test_info() is null outside one. The
    // test's name in the path keeps the tests of one run out of each other's folders.
    TempFolder() {
        m_path = fs::temp_directory_path() /
                 ("qv-snapshots-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed never reached the destructor. Its files would still be here and
        // would upset the tests that compare the exact list of files.
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempFolder() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& Path() const { return m_path; }

  private:
    fs::path m_path;
};

// A snapshot that differs between calls by its name alone, so tests can compare whole snapshots.
// It has one control or more of each kind used here, and text with an accent and quotes, which the
// JSON form has to carry unharmed.
CSnapshot Sample(const std::string& name) {
    CSnapshot s;
    s.name = name;
    s.subtree = "/Keys";
    s.saved = "2027-01-03T09:00:00Z";
    // The positions 0 and 1 agree with the numbers in the device names. The EQ has no load item on
    // purpose: the test of the written form relies on that field being left out for it.
    s.plugIns = {{"/Keys/Synth", "Synth", "PlugIn 0", 0, "Quorvantis Synth"},
                 {"/Keys/EQ", "EQ", "PlugIn 1", 1, ""}};
    // Other tests count on this list: the folder listing expects its four controls, and the
    // replacing save changes the one at index 2, the cutoff. Raw values lie in 0..65535, so 39321
    // is 60 percent of the range.
    s.controls = {{"/Keys/Bank", "bank", Kind::Modifier, 32768, "Organs"},
                  {"/Keys/Performance", "performance", Kind::Selector, 1, "Verse"},
                  {"/Keys/Synth/Parameters/Cutoff", "parameter", Kind::Modifier, 39321, "1.26 kHz"},
                  {"/Keys/Synth/Name", "control", Kind::Text, 0, "Café \"lead\""}};
    return s;
}

TEST(SnapshotNames, TheUsersWordsPassAndWhatCouldLeaveTheFolderIsRefused) {
    // Several of these sit right beside a refused name: "a.b" has one dot where "x..y" has two in
    // a row, "console" only begins like the device "CON", and "COM10" has a digit more than
    // "com9.json".
    for (const char* good : {"Verse 1", "Café Echo", "Sound check (loud)", "a.b", "Chorus, take 2",
                             "Ölbrücke", "console", "COM10", "-x"}) {
        // CheckName returns the reason for refusing, so an empty text means that the name is
        // accepted.
        EXPECT_EQ(CheckName(good), "") << good;
    }
    // Each name comes with a fragment of the reason expected, not the full sentence, so the
    // wording may change around it. Device names are refused in either case and with an extension
    // too, as "Nul" and "com9.json" show. The name is a std::string so that the last one can be
    // built, 121 characters long.
    const std::pair<std::string, const char*> bad[] = {{"", "cannot be empty"},
                                                       {"a/b", "'/'"},
                                                       {"/etc/passwd", "'/'"},
                                                       {"a\\b", "'\\'"},
                                                       {"..", ".."},
                                                       {"x..y", ".."},
                                                       {"C:", "':'"},
                                                       {"C:x", "':'"},
                                                       {"CON", "device"},
                                                       {"con.txt", "device"},
                                                       {"Nul", "device"},
                                                       {"LPT1", "device"},
                                                       {"com9.json", "device"},
                                                       {".hidden", "'.'"},
                                                       {"end.", "end"},
                                                       {" lead", "blank"},
                                                       {"a\nb", "control"},
                                                       {"a\x7f", "control"},
                                                       {"\xff\xfe", "UTF-8"},
                                                       {"a*", "'*'"},
                                                       {"what?", "'?'"},
                                                       {"a|b", "'|'"},
                                                       {std::string(121, 'x'), "at most"}};
    for (const auto& [name, why] : bad) {
        std::string error = CheckName(name);
        // This also fails for a name wrongly accepted: its error is empty, and no fragment can be
        // found in that.
        EXPECT_NE(error.find(why), std::string::npos) << "\"" << name << "\": " << error;
    }
}

TEST(SnapshotFiles, TheJsonFormReadsBackAsItWasWritten) {
    CSnapshot s = Sample("Verse 1");
    CSnapshot back;
    std::string error;
    ASSERT_TRUE(FromJson(ToJson(s), back, error)) << error;
    // Compares the whole snapshot, so a field that is written but not read back, or the other way
    // round, fails here as soon as Sample gives it a value other than its default.
    EXPECT_EQ(back, s);
}

// Files from before plug-ins had their place and load item still read; the place then comes from the
// module's device name. What is written now adds fields only, in the same version.
TEST(SnapshotFiles, PlugInsOfOlderFilesHaveTheirPlaceFromTheDeviceName) {
    CSnapshot s;
    std::string error;
    // The four plug-ins have neither position nor load. Their device names are a good one, one
    // with a letter after the number, one with a number too high, and none at all.
    ASSERT_TRUE(FromJson(R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [],
        "plugIns": [{"path": "/Keys/EQ", "title": "EQ", "device": "PlugIn 1"},
                    {"path": "/Keys/X", "title": "X", "device": "PlugIn 1x"},
                    {"path": "/Keys/Y", "title": "Y", "device": "PlugIn 255"},
                    {"path": "/Keys/Z", "title": "Z"}]})",
                         s, error))
        << error;
    ASSERT_EQ(s.plugIns.size(), 4u);
    // Reading leaves the missing position at -1 and does not fill it in. PositionOf works the
    // place out when asked, here 1 from "PlugIn 1".
    EXPECT_EQ(s.plugIns[0].position, -1);
    EXPECT_EQ(s.plugIns[0].load, "");
    EXPECT_EQ(PositionOf(s.plugIns[0]), 1);
    // The whole rest of the device name must be a number, so "1x" does not count as 1. 255 is
    // refused because places run from 0 to 254. Without a device name there is nothing to go by,
    // and -1 stays the answer for "not known".
    EXPECT_EQ(PositionOf(s.plugIns[1]), -1);
    EXPECT_EQ(PositionOf(s.plugIns[2]), -1);
    EXPECT_EQ(PositionOf(s.plugIns[3]), -1);
    std::string text = ToJson(Sample("Verse"));
    EXPECT_NE(text.find(R"("version": 1,)"), std::string::npos) << text;
    // The closing brace is part of the text looked for, so this pins both the order of the fields
    // and that nothing follows load.
    EXPECT_NE(text.find(R"("device":"PlugIn 0","position":0,"load":"Quorvantis Synth"})"), std::string::npos)
        << text;
    // The EQ's load item is empty, so the object must close right after position, with no empty
    // load field written.
    EXPECT_NE(text.find(R"("device":"PlugIn 1","position":1})"), std::string::npos) << text;
}

// The plug-ins alone, as a save reads them from the file it replaces: read up to their end, never further.
TEST(SnapshotFiles, ThePlugInsAloneReadUpToTheirEnd) {
    CSnapshot s = Sample("Verse");
    std::vector<CSavedPlugIn> plugIns;
    std::string error;
    std::string text = ToJson(s);
    ASSERT_TRUE(PlugInsFromJson(text, plugIns, error)) << error;
    EXPECT_EQ(plugIns, s.plugIns);
    // What comes after them is not read: a broken control does not matter.
    text.replace(text.find("\"controls\""), 10, "\"controls\": [}");
    // The list still holds the two plug-ins of the first call. They must be replaced, not added
    // to, or the comparison would find four.
    ASSERT_TRUE(PlugInsFromJson(text, plugIns, error)) << error;
    EXPECT_EQ(plugIns, s.plugIns);
    // Inside the plug-ins the checks hold as in a full read: a load that is a number is an error,
    // named by its index and field.
    EXPECT_FALSE(
        PlugInsFromJson(R"({"plugIns": [{"path": "/K/EQ", "title": "EQ", "load": 3}]})", plugIns, error));
    EXPECT_NE(error.find("plugIns[0].load"), std::string::npos) << error;
    // Text without a readable list counts as having no plug-ins, not as an error: nothing at all,
    // another JSON value, an object without the key, and a file cut off in the middle of the first
    // plug-in.
    for (const char* none : {"", "[1, 2]", R"({"controls": []})", "{\"plugIns\": [{\"pa"}) {
        EXPECT_TRUE(PlugInsFromJson(none, plugIns, error)) << none;
        EXPECT_TRUE(plugIns.empty()) << none;
    }
}

TEST(SnapshotFiles, ABadFileSaysWhereAndWhat) {
    const std::pair<const char*, const char*> cases[] = {
        {"{\"format\": \"quorvantis-snapshot\",\n \"version\": 1,,}", "line 2"},
        {"[]", "expected an object"},
        {R"({"format": "other", "version": 1, "subtree": "/", "controls": []})",
         "is not quorvantis-snapshot"},
        {R"({"format": "quorvantis-snapshot", "version": 9, "subtree": "/", "controls": []})", "newer"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "Keys", "controls": []})",
         "snapshot.subtree"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": {}})",
         "snapshot.controls"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [
             {"path": "/a", "role": "parameter", "kind": "modifier", "raw": 70000}]})",
         "controls[0].raw: 70000 is outside 0..65535"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [
             {"path": "/a", "role": "parameter", "kind": "knob", "raw": 1}]})",
         "controls[0].kind"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [
             {"path": "/a", "role": 5, "kind": "modifier", "raw": 1}]})",
         "controls[0].role: expected a text, found number"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [
             {"path": "/a", "role": "parameter", "kind": "selector"}]})",
         "controls[0].raw: expected a whole number"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [], "plugIns": [
             {"path": "/K/EQ", "title": "EQ", "position": 255}]})",
         "plugIns[0].position: expected a whole number 0..254"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [], "plugIns": [
             {"path": "/K/EQ", "title": "EQ", "position": "1"}]})",
         "plugIns[0].position"},
        {R"({"format": "quorvantis-snapshot", "version": 1, "subtree": "/", "controls": [], "plugIns": [
             {"path": "/K/EQ", "title": "EQ", "load": 3}]})",
         "plugIns[0].load: expected a text"},
    };
    for (const auto& [text, why] : cases) {
        CSnapshot s;
        std::string error;
        EXPECT_FALSE(FromJson(text, s, error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << "\n" << error;
    }
}

TEST(SnapshotFolder, SavesWholeReplacesAndLeavesNoTemporaryFileBehind) {
    TempFolder folder;
    // Two levels of this path do not exist yet; the first Save has to make both.
    CSnapshotStore store(folder.Path() / "made" / "on demand");
    std::string error;
    ASSERT_TRUE(store.Save(Sample("Café Echo"), error)) << error;
    CSnapshot changed = Sample("Café Echo");
    // Makes the second save differ from the first (39321 becomes 100), so the Load below shows
    // which of the two is in the file.
    changed.controls[2].raw = 100;
    ASSERT_TRUE(store.Save(changed, error)) << error;
    std::vector<std::string> files;
    // The iterator also gives names that begin with a dot, so a temporary file left behind would
    // show up in the comparison.
    for (const auto& e : fs::directory_iterator(store.Folder())) {
        files.push_back(Utf8(e.path().filename()));
    }
    EXPECT_EQ(files, std::vector<std::string>{"Café Echo.json"});
    CSnapshot back;
    ASSERT_TRUE(store.Load("Café Echo", back, error)) << error;
    EXPECT_EQ(back, changed);

    // Put after the store's folder, this name would lead to made/outside.json, which is why that
    // path is checked below. The reason must be the one from the name check, so the save was
    // refused for its name and not for some failed write.
    EXPECT_FALSE(store.Save(Sample("../outside"), error));
    EXPECT_NE(error.find("'/'"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(folder.Path() / "made" / "outside.json"));
    EXPECT_FALSE(store.Load("nothing", back, error));
    EXPECT_EQ(error, "no snapshot \"nothing\"");
    EXPECT_TRUE(store.Remove("Café Echo", error)) << error;
    // Removing what is no longer there is reported as a failure, not passed over.
    EXPECT_FALSE(store.Remove("Café Echo", error));
    EXPECT_TRUE(store.List().empty());
}

TEST(SnapshotFolder, AFolderThatCannotBeWrittenIsACleanErrorAndLosesNothing) {
    TempFolder folder;
    // A file where the folder should be: no one, root included, can make the folder there.
    std::ofstream(folder.Path() / "taken") << "x";
    CSnapshotStore blocked(folder.Path() / "taken" / "snapshots");
    std::string error;
    EXPECT_FALSE(blocked.Save(Sample("Verse"), error));
    EXPECT_NE(error.find("cannot make the snapshot folder"), std::string::npos) << error;
    // A folder that does not exist lists as empty; it does not throw, so a caller needs no check
    // of its own before listing.
    EXPECT_TRUE(blocked.List().empty());

    CSnapshotStore store(folder.Path());
    ASSERT_TRUE(store.Save(Sample("Verse"), error)) << error;
    // A name taken by a folder: the write fails at the rename, and the temporary file goes.
    fs::create_directories(folder.Path() / "Chorus.json" / "inside");
    EXPECT_FALSE(store.Save(Sample("Chorus"), error));
    EXPECT_NE(error.find("cannot put"), std::string::npos) << error;
    for (const auto& e : fs::directory_iterator(folder.Path())) {
        // Temporary files are told by their leading dot. CheckName refuses such names, so no
        // snapshot a user saves can be mistaken for one.
        EXPECT_NE(Utf8(e.path().filename()).front(), '.') << e.path();
    }
    CSnapshot back;
    EXPECT_TRUE(store.Load("Verse", back, error)) << error;
}

TEST(SnapshotFolder, FilesEditedBadlyAreListedWithTheirReasonBesideTheGoodOnes) {
    TempFolder folder;
    CSnapshotStore store(folder.Path());
    std::string error;
    ASSERT_TRUE(store.Save(Sample("Verse"), error)) << error;
    ASSERT_TRUE(store.Save(Sample("Chorus"), error)) << error;
    std::ofstream(folder.Path() / "Broken.json")
        << "{\"format\": \"quorvantis-snapshot\", \"version\": 1,\n oops";
    std::ofstream(folder.Path() / "notes.txt") << "not a snapshot";
    // A copy made by hand under another name is that name's, whatever its text says.
    fs::copy_file(folder.Path() / "Verse.json", folder.Path() / "Verse copy.json");
    std::vector<CListed> listed = store.List();
    // Five files lie in the folder, but notes.txt is not a .json file and is left out. The check
    // is an ASSERT because the lines below index into the list. They expect the order of the
    // names: Chorus comes before Verse though it was saved later.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].name, "Broken");
    EXPECT_NE(listed[0].error.find("line 2"), std::string::npos) << listed[0].error;
    EXPECT_EQ(listed[1].name, "Chorus");
    EXPECT_EQ(listed[1].error, "");
    EXPECT_EQ(listed[1].controls, 4u);
    EXPECT_EQ(listed[2].name, "Verse");
    EXPECT_EQ(listed[3].name, "Verse copy");
    CSnapshot copy;
    ASSERT_TRUE(store.Load("Verse copy", copy, error)) << error;
    // The copied text still holds the name "Verse"; Load has to put the file's name over it.
    EXPECT_EQ(copy.name, "Verse copy");
    EXPECT_FALSE(store.Load("Broken", copy, error));
    // Load puts the file's name in front of the parser's reason, so the message makes sense away
    // from the list.
    EXPECT_NE(error.find("Broken.json: not JSON"), std::string::npos) << error;
}

}  // namespace
