// The ui folder served under /ui/: files inside it with their types, nothing outside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "static_files.h"

namespace {

namespace fs = std::filesystem;
using namespace qvbridge;

// Builds a small folder tree on disk and asks ReadUiFile for paths below its ui folder, checking
// status, body and content type. SetUp writes the tree before a test and TearDown removes it
// afterwards, so no test sees files another one left. One table lists paths that are served, the
// other paths that are refused, and the last test calls ContentType on its own, without the tree.
class StaticFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_dir = fs::temp_directory_path() / ("qv-ui-" + std::to_string(::getpid()));
        fs::create_directories(m_dir / "ui" / "js");
        Write(m_dir / "ui" / "index.html", "<p>hi</p>");
        Write(m_dir / "ui" / "js" / "app.js", "let x;");
        Write(m_dir / "ui" / "js" / "index.html", "js index");
        // Sits beside ui rather than in it, as the target the escaping paths try to reach.
        Write(m_dir / "secret.txt", "secret");
        // The link's own name is harmless, so it can be refused only by resolving where it leads,
        // not by looking at the request text.
        fs::create_symlink(m_dir / "secret.txt", m_dir / "ui" / "link.txt");
    }
    void TearDown() override { fs::remove_all(m_dir); }
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    static void Write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

    fs::path m_dir;
};

TEST_F(StaticFiles, ServesFilesOfTheFolderWithTheirTypes) {
    struct {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"", "<p>hi</p>", "text/html; charset=utf-8"},
        {"index.html", "<p>hi</p>", "text/html; charset=utf-8"},
        {"js/app.js", "let x;", "text/javascript; charset=utf-8"},
        {"js/", "js index", "text/html; charset=utf-8"},
        {"js/%61pp.js", "let x;", "text/javascript; charset=utf-8"},
    };
    // An empty path means ui/index.html, "js/" means the index of that folder, and %61 decodes to
    // "a", which gives js/app.js.
    for (const auto& c : cases) {
        CStaticFile f;
        std::string why;
        ASSERT_EQ(ReadUiFile(m_dir / "ui", c.path, f, why), UiStatus::Ok) << c.path << ": " << why;
        EXPECT_EQ(f.body, c.body);
        EXPECT_EQ(f.contentType, c.type);
    }
}

TEST_F(StaticFiles, NothingOutsideTheFolder) {
    struct {
        const char* path;
        UiStatus status;
    } cases[] = {
        {"../secret.txt", UiStatus::BadPath},
        {"%2e%2e/secret.txt", UiStatus::BadPath},
        {"js/../../secret.txt", UiStatus::BadPath},
        {"..%2fsecret.txt", UiStatus::BadPath},
        {"js%2Fapp.js", UiStatus::BadPath},
        {"..\\secret.txt", UiStatus::BadPath},
        {"a%00b", UiStatus::BadPath},
        {"%zz", UiStatus::BadPath},
        {"/etc/passwd", UiStatus::BadPath},
        {"link.txt", UiStatus::BadPath},
        {"missing.html", UiStatus::NotFound},
        {"js", UiStatus::NotFound},
    };
    // An encoded slash is refused in itself: "js%2Fapp.js" would name an existing file once
    // decoded, yet it is BadPath. "js" without its final slash is NotFound although js/index.html
    // exists.
    for (const auto& c : cases) {
        CStaticFile f;
        std::string why;
        EXPECT_EQ(ReadUiFile(m_dir / "ui", c.path, f, why), c.status) << c.path;
        // A refusal leaves the body empty and still gives a reason in why.
        EXPECT_TRUE(f.body.empty()) << c.path;
        EXPECT_FALSE(why.empty());
    }
}

TEST(ContentTypes, UnknownExtensionsAreNotSniffable) {
    EXPECT_STREQ(ContentType(".css"), "text/css; charset=utf-8");
    EXPECT_STREQ(ContentType(".svg"), "image/svg+xml");
    EXPECT_STREQ(ContentType(".exe"), "application/octet-stream");
}

}  // namespace
