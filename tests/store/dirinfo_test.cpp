// The index of the legacy spool tree: names in leaves with room, counting
// files in and out, directories found on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/dirinfo.h"

namespace fs = std::filesystem;

namespace {

// Each test gets an empty temporary base directory and a newly initialised directory index. The
// tests ask the index for file names, mostly through name(), then compare the path, the leaf's
// count and the disk. The index calls take no handle, so its state is shared by the process: SetUp
// initialises it before a test and TearDown clears it before removing the tree. Leaf pointers
// obtained in a test are used only between those two calls.
class Dirinfo : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override {
        char tmpl[] = "/tmp/vorn-dirinfo-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template is a writable
        // array and base is copied from it only afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        dirinfo_init();
    }
    void TearDown() override {
        dirinfo_clear();
        fs::remove_all(base);
    }
    // An empty string stands for "no name", in which case leaf is set to null. The file prefix is
    // "qe" for every type, so names under dlr or kwsession also begin with qe-.
    std::string name(int type, int64_t id, int makedir, dirinfo_t **leaf = nullptr) {
        char buf[DIRINFO_PATH_MAX];
        dirinfo_t *d =
            dirinfo_getfilename2(base.c_str(), type, "qe", id, nullptr, buf, sizeof buf, makedir);
        if (leaf) *leaf = d;
        return d ? std::string(buf) : std::string();
    }
};

TEST_F(Dirinfo, FirstNameLandsInTheFirstLeafAndTheFullLeafMovesOn) {
    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(name(DIRINFO_BASE_QE, 1234, 1, &leaf), base + "/qe/000/000/000/qe-00001234.dat");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(dirinfo_count(leaf), 1);
    EXPECT_TRUE(fs::is_directory(base + "/qe/000/000/000"));
    // The name above already counted one file, so starting at 1 adds 255 and fills the leaf to
    // 256.
    for (int i = 1; i < dirinfo_maxcount; i++) dirinfo_addchild(leaf);
    EXPECT_EQ(dirinfo_count(leaf), 256);
    dirinfo_t *next = nullptr;
    EXPECT_EQ(name(DIRINFO_BASE_QE, 7, 1, &next), base + "/qe/000/000/001/qe-00000007.dat");
    EXPECT_NE(next, leaf);
    EXPECT_EQ(dirinfo_get_parent(next), dirinfo_get_parent(leaf));
}

TEST_F(Dirinfo, ANameForAnExistingFileKeepsTheCount) {
    dirinfo_t *leaf = nullptr;
    std::string path = name(DIRINFO_BASE_DLR, 5, 1, &leaf);
    ASSERT_FALSE(path.empty());
    // Asking for a name counts a file but does not create it; it must exist on disk for the second
    // request to leave the count at 1.
    std::ofstream(path) << "x";
    EXPECT_EQ(name(DIRINFO_BASE_DLR, 5, 1), path);
    EXPECT_EQ(dirinfo_count(leaf), 1);
    // Deleting counts it out once; deleting it again changes nothing.
    EXPECT_EQ(dirinfo_unlink(leaf, path.c_str()), 0);
    EXPECT_EQ(dirinfo_count(leaf), 0);
    EXPECT_EQ(dirinfo_unlink(leaf, path.c_str()), -1);
    EXPECT_EQ(dirinfo_count(leaf), 0);
}

TEST_F(Dirinfo, WithoutMakedirAMissingDirectoryGivesNoName) {
    EXPECT_EQ(name(DIRINFO_BASE_KWSESSION, 1, 0), "");
    fs::create_directories(base + "/kwsession");
    EXPECT_EQ(name(DIRINFO_BASE_KWSESSION, 1, 0), "");  // the leaf directories are missing
    fs::create_directories(base + "/kwsession/000/000/000");
    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(name(DIRINFO_BASE_KWSESSION, 1, 0, &leaf),
              base + "/kwsession/000/000/000/qe-00000001.dat");
    EXPECT_EQ(dirinfo_count(leaf), 0);  // no makedir: nothing counted
    EXPECT_EQ(name(99, 1, 1), "");
    EXPECT_EQ(dirinfo_find(99), nullptr);
    EXPECT_NE(dirinfo_find_dlr_in(), nullptr);
}

TEST_F(Dirinfo, IdTextAndNameLimits) {
    char buf[DIRINFO_PATH_MAX];
    // The text replaces the numeric id 0 and goes into the name as it stands, without padding to
    // eight digits.
    ASSERT_NE(dirinfo_getfilename2(base.c_str(), DIRINFO_BASE_KWSESSION, "kwsession", 0,
                                   "3436-3132", buf, sizeof buf, 1),
              nullptr);
    EXPECT_EQ(std::string(buf), base + "/kwsession/000/000/000/kwsession-3436-3132.dat");
    // The base path alone has 24 characters, so no name fits in 16 bytes.
    char small[16];
    EXPECT_EQ(dirinfo_getfilename2(base.c_str(), DIRINFO_BASE_QE, "qe", 1, nullptr, small,
                                   sizeof small, 1),
              nullptr);
    std::string longbase = base + "/" + std::string(4090, 'x');
    EXPECT_EQ(dirinfo_getfilename2(longbase.c_str(), DIRINFO_BASE_QE, "qe", 1, nullptr, buf,
                                   sizeof buf, 1),
              nullptr);
}

TEST_F(Dirinfo, NamedDirectoriesAreNeverChosen) {
    dirinfo_t *root = dirinfo_find(DIRINFO_BASE_QE);
    dirinfo_t *abc = dirinfo_getchild(root, "abc");
    ASSERT_NE(abc, nullptr);
    EXPECT_EQ(dirinfo_getchild(root, "abc"), abc);
    // Numbered slots run from 0 to dirinfo_maxcount - 1; an index beyond them keeps a directory
    // out of the choice for new files.
    EXPECT_GE(abc->index, dirinfo_maxcount);
    // A numbered name found on disk fills its slot under its own spelling.
    dirinfo_t *one = dirinfo_getchild(root, "1");
    EXPECT_EQ(one->index, 1);
    EXPECT_EQ(dirinfo_getchild(root, "1"), one);
    EXPECT_EQ(dirinfo_get_parent(one), root);
    // 256 is numeric but one past the last slot, 255, so it is treated like a named directory.
    EXPECT_EQ(dirinfo_getchild(root, "256")->index >= dirinfo_maxcount, true);
    dirinfo_t *leaf = nullptr;
    EXPECT_EQ(name(DIRINFO_BASE_QE, 1, 1, &leaf), base + "/qe/000/000/000/qe-00000001.dat");
    EXPECT_EQ(dirinfo_get_parent(dirinfo_get_parent(dirinfo_get_parent(leaf))), root);
}

TEST_F(Dirinfo, UnlinkRemovesAnEmptyDirectoryAndNeverCountsBelowZero) {
    // This entry starts at zero and belongs to no tree, so the test frees it itself. A successful
    // unlink would take its count to -1 without the lower bound.
    dirinfo_t *dir = dirinfo_create();
    std::string d = base + "/empty";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(dirinfo_unlink(dir, d.c_str()), 0);
    EXPECT_FALSE(fs::exists(d));
    EXPECT_EQ(dirinfo_count(dir), 0);
    EXPECT_EQ(dirinfo_unlink(nullptr, nullptr), -1);
    dirinfo_free(dir);
}

}  // namespace
