#include "fake_wiki/wiki.h"
#include "quest_media/quest_media.h"
#include "support/json_text.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace quest_media;
namespace fs = std::filesystem;
using fake_wiki::Wiki;

const std::string kTask = "5936d90786f7742b1420ba5b";
const std::string kStory = "story:the-ticket";

std::string catalogue()
{
    return R"({"tasks":[
      {"id":"5936d90786f7742b1420ba5b","wiki":"https://wiki.test/wiki/Decisions%2C_Decisions"},
      {"id":"story:the-ticket","wiki":"https://wiki.test/wiki/The_Ticket"},
      {"id":"59674eb386f774539f14813a","wiki":"https://elsewhere.test/wiki/Other"},
      {"id":"5ac23c6186f7741247042bad","wiki":"https://wiki.test/other/Page"},
      {"id":"5ac23c6186f7741247042bae","wiki":"not an address"},
      {"id":"5ac23c6186f7741247042baf","wiki":5},
      {"id":"5ac23c6186f7741247042bb0","wiki":"https://wiki.test/wiki/Don%E2%80%99t_Panic"}]})";
}

std::string box(const std::string& img, const std::string& text = "")
{
    return R"(<li class="gallerybox" style="width: 155px"><div class="thumb">)" + img + "</div>"
        + (text.empty() ? "" : R"(<div class="gallerytext">)" + text + "</div>") + "</li>";
}

std::string img(const std::string& name, const std::string& extra = "")
{
    return R"(<img src="data:image/gif;base64,R0lGOD" data-src=")" + Wiki::image_url(name)
        + R"(/revision/latest?cb=1&amp;path-prefix=en" )" + extra + ">";
}

std::string url_of(const std::string& name)
{
    return Wiki::image_url(name) + "/revision/latest?cb=1&path-prefix=en";
}

class Media : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto wiki = Wiki::start(m_folder.path());
        ASSERT_TRUE(wiki) << wiki.error();
        m_wiki = std::move(*wiki);
        m_catalogue = catalogue();
        options.catalogue = m_catalogue;
        options.endpoint.wiki_host = fake_wiki::kWikiHost;
        options.endpoint.image_host = fake_wiki::kImageHost;
        options.endpoint.ca_file = m_wiki->ca_file();
        options.endpoint.connect_to = m_wiki->connect_to();
        options.endpoint.timeout = std::chrono::seconds(5);
    }

    fs::path cache_folder() const
    {
        return m_folder / "data" / "local.tollenbrook.desktop" / "quest-reference";
    }

    test_support::TempFolder m_folder;
    test_support::ScopedEnvironment m_data { "XDG_DATA_HOME", (m_folder / "data").string() };
    std::unique_ptr<Wiki> m_wiki;
    std::string m_catalogue;
    MediaOptions options;
};

TEST_F(Media, GalleryFromThePageParseAnswerIsCached)
{
    m_wiki->set_page("Decisions,_Decisions",
        "<p>intro</p>" + box(img("a.png", R"(alt="Alt A")"), "<b>Room</b> &amp;quot;306&amp;quot; &nbsp; key")
            + box(img("b.png", R"(alt="Alt &amp; B")"), "<span> </span>") + box(img("c.png"))
            + box(img("a.png"), "repeated")
            + box(R"(<img src="https://images.test:8443/escapefromtarkov_gamepedia/images/x.png">)")
            + box("no image here") + box(img("d.png", R"(alt="")")));
    auto photos = reference_media(kTask, options);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_THAT(*photos,
        ::testing::ElementsAre(Photo { url_of("a.png"), "Room \"306\" key" },
            Photo { url_of("b.png"), "Alt & B" }, Photo { url_of("c.png"), "Quest reference" },
            Photo { url_of("d.png"), "" }));
    EXPECT_EQ(m_wiki->page_requests("Decisions,_Decisions"), 1u);

    auto stored = test_support::read_file(cache_folder() / (kTask + ".json"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->starts_with(R"([{"url":")"));
    auto again = reference_media_json(kTask, options);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *stored);
    EXPECT_EQ(m_wiki->page_requests("Decisions,_Decisions"), 1u) << "a fresh cache file needs no request";
}

TEST_F(Media, LimitsOfTheGallery)
{
    std::string html;
    for (int i = 0; i < 20; ++i)
        html += box(img("p" + std::to_string(i) + ".png"), std::string(300, 'x'));
    auto photos = gallery_photos(html, options.endpoint);
    ASSERT_EQ(photos.size(), 16u);
    EXPECT_EQ(photos[15].url, url_of("p15.png"));
    EXPECT_EQ(photos[0].caption, std::string(240, 'x'));
    // Captions are cut by characters, not bytes.
    EXPECT_EQ(gallery_photos(box(img("u.png"), std::string(300, 'x') + "\u00e9"), options.endpoint)[0]
                  .caption.size(),
        240u);
    EXPECT_EQ(gallery_photos(box(img("u.png"), std::string(239, 'x') + "\u00e9\u00e9"), options.endpoint)[0]
                  .caption,
        std::string(239, 'x') + "\u00e9");

    std::string late;
    for (int i = 0; i < 40; ++i)
        late += box("<p>no picture</p>");
    late += box(img("late.png"));
    EXPECT_TRUE(gallery_photos(late, options.endpoint).empty()) << "blocks after the 40th are not examined";
}

TEST_F(Media, ImageAllowList)
{
    const std::vector<std::pair<std::string, bool>> cases {
        { Wiki::image_url("a.png"), true },
        { "https://images.test:443/escapefromtarkov_gamepedia/images/a.png", true },
        { "https://images.test:444/escapefromtarkov_gamepedia/images/a.png", false },
        { "http://images.test/escapefromtarkov_gamepedia/images/a.png", false },
        { "https://user@images.test/escapefromtarkov_gamepedia/images/a.png", false },
        { "https://user:pw@images.test/escapefromtarkov_gamepedia/images/a.png", false },
        { "https://@images.test/escapefromtarkov_gamepedia/images/a.png", false },
        { "https://images.test.evil/escapefromtarkov_gamepedia/images/a.png", false },
        { "https://images.test/other/a.png", false },
        { "/escapefromtarkov_gamepedia/images/a.png", false },
        { Wiki::image_url(std::string(1600, 'a')), false },
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(image_allowed(url, options.endpoint), allowed) << url;
}

TEST_F(Media, PageNamesAndEncoding)
{
    EXPECT_EQ(page_name("/wiki/Decisions%2C_Decisions"), "Decisions,_Decisions");
    EXPECT_EQ(page_name("/wiki//wiki/Don%E2%80%99t+Panic&action=edit"), "Don\u2019t Panic");
    EXPECT_EQ(page_name("/wiki/wiki/A"), "wiki/A");
    EXPECT_EQ(page_name("/wiki/100%"), "100%");
    EXPECT_EQ(form_encode("Don\u2019t Panic*-._~"), "Don%E2%80%99t+Panic*-._%7E");
    EXPECT_EQ(cache_file_name(kStory), "story%3Athe-ticket.json");
    EXPECT_EQ(cache_file_name("../x\\y"), "..%2Fx%5Cy.json");
    EXPECT_EQ(plain_text("a<b>b</b> c>d <i"), "ab cd");
}

TEST_F(Media, PercentEncodedPageNameIsSentEncodedAgain)
{
    m_wiki->set_page("Don\u2019t_Panic", box(img("z.png"), "Z"));
    auto photos = reference_media("5ac23c6186f7741247042bb0", options);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_EQ(photos->size(), 1u);
}

TEST_F(Media, StoryChapterCacheFileHasNoColon)
{
    m_wiki->set_page("The_Ticket", "<p>no gallery</p>");
    auto photos = reference_media(kStory, options);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_TRUE(photos->empty());
    EXPECT_EQ(test_support::read_file(cache_folder() / "story%3Athe-ticket.json"), "[]");
    EXPECT_TRUE(reference_media(kStory, options));
    EXPECT_EQ(m_wiki->page_requests("The_Ticket"), 1u) << "an empty list is cached like any other";
}

TEST_F(Media, CatalogueLookupFailuresAndForeignPages)
{
    // Not in the catalogue, even with a cache file of that name.
    fs::create_directories(cache_folder());
    test_support::write_file(cache_folder() / "ffffffffffffffffffffffff.json", "[]");
    EXPECT_EQ(reference_media("ffffffffffffffffffffffff", options).error(), kUnavailable);
    EXPECT_EQ(reference_media("5ac23c6186f7741247042bae", options).error(), kUnavailable);
    EXPECT_EQ(reference_media("5ac23c6186f7741247042baf", options).error(), kUnavailable);
    // Another host or a path outside /wiki/: an empty list, no request, no cache file.
    EXPECT_EQ(reference_media("59674eb386f774539f14813a", options).value(), std::vector<Photo> {});
    EXPECT_EQ(reference_media("5ac23c6186f7741247042bad", options).value(), std::vector<Photo> {});
    EXPECT_FALSE(fs::exists(cache_folder() / "59674eb386f774539f14813a.json"));
    options.catalogue = "{\"tasks\":{}}";
    EXPECT_EQ(reference_media(kTask, options).error(), kUnavailable);
}

TEST_F(Media, BuiltInCatalogueTasksPointAtTheWiki)
{
    options.catalogue = {};
    EXPECT_EQ(reference_media("657315ddab5a49b71f098853", options).value(), std::vector<Photo> {})
        << "a catalogue address on a host other than the configured wiki answers an empty list";
}

TEST_F(Media, StaleCacheAndFailingWikiIsAnError)
{
    fs::create_directories(cache_folder());
    auto file = cache_folder() / (kTask + ".json");
    test_support::write_file(file, R"([{"url":"x","caption":"old","extra":1}])");
    auto set_age = [&](std::chrono::seconds age) {
        auto when = std::chrono::system_clock::now() - age;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    set_age(std::chrono::seconds(604'700));
    EXPECT_EQ(reference_media(kTask, options).value(), (std::vector<Photo> { Photo { "x", "old" } }));
    set_age(std::chrono::seconds(604'801));
    fake_client_control::Reply failing;
    failing.status = 500;
    m_wiki->set_page_reply("Decisions,_Decisions", failing);
    EXPECT_EQ(reference_media(kTask, options).error(), kUnavailable);
    EXPECT_EQ(test_support::read_file(file), R"([{"url":"x","caption":"old","extra":1}])")
        << "nothing written after a failure";
    // A time in the future is stale too.
    set_age(std::chrono::seconds(-3600));
    EXPECT_EQ(reference_media(kTask, options).error(), kUnavailable);
    // An unreadable cache is fetched again.
    set_age(std::chrono::seconds(0));
    test_support::write_file(file, R"([{"url":"x"}])");
    m_wiki->set_page("Decisions,_Decisions", box(img("n.png"), "New"));
    EXPECT_EQ(reference_media(kTask, options).value().at(0).caption, "New");
}

TEST_F(Media, PageAnswerFailures)
{
    const std::vector<std::pair<const char*, fake_client_control::Reply>> cases {
        { "redirect",
            [] {
                fake_client_control::Reply r;
                r.status = 302;
                r.extra_headers = { "Location: https://wiki.test/" };
                return r;
            }() },
        { "not JSON", fake_client_control::document("<html>") },
        { "no text", fake_client_control::document(R"({"parse":{"text":{}}})") },
        { "text not a string", fake_client_control::document(R"({"parse":{"text":{"*":5}}})") },
        { "announced too long",
            [] {
                auto r = fake_client_control::document(std::string(kMaxPageBytes + 1, ' '));
                return r;
            }() },
        { "too long without a length",
            [] {
                auto r = fake_client_control::document(std::string(kMaxPageBytes + 1, ' '));
                r.length_delimited = false;
                return r;
            }() },
    };
    for (const auto& [name, reply] : cases) {
        m_wiki->set_page_reply("Decisions,_Decisions", reply);
        EXPECT_EQ(reference_media(kTask, options).error(), kUnavailable) << name;
    }
    EXPECT_FALSE(fs::exists(cache_folder() / (kTask + ".json")));
    // Exactly the limit is accepted.
    std::string body = R"({"parse":{"text":{"*":""}}})";
    m_wiki->set_page_reply("Decisions,_Decisions",
        fake_client_control::document(body + std::string(kMaxPageBytes - body.size(), ' ')));
    EXPECT_TRUE(reference_media(kTask, options));
}

TEST_F(Media, APageAnswerOfManyTinyValuesIsReadWithinABoundOfMemory)
{
    // Each answer fills the page limit with values the gallery never uses; only the markup is kept.
    const std::size_t count = (kMaxPageBytes - 64) / 3;
    const std::pair<const char*, std::string> cases[] = {
        { "empty objects beside the parse member",
            R"({"parse":{"text":{"*":"<p>no gallery</p>"}},"other":[)" + test_support::repeated("{}", count)
                + "]}" },
        { "empty arrays inside the text member",
            R"({"parse":{"text":{"*":"<p>no gallery</p>","more":[)" + test_support::repeated("[]", count)
                + "]}}}" },
    };
    for (const auto& [why, body] : cases) {
        ASSERT_LE(body.size(), kMaxPageBytes) << why;
        fs::remove_all(cache_folder());
        m_wiki->set_page_reply("Decisions,_Decisions", fake_client_control::document(body));
        support::PeakMemory window;
        {
            auto photos = reference_media(kTask, options);
            ASSERT_TRUE(photos) << why << ": " << photos.error();
            EXPECT_TRUE(photos->empty()) << why;
        }
        // The body arrives in a growing text of up to twice the limit, and the window also holds
        // the in-process wiki's own copies of its reply; what the body holds is never built.
        EXPECT_LE(window.peak(), 6 * kMaxPageBytes) << why;
        EXPECT_LE(window.held(), support::MiB) << why;
        std::printf("%s: peak %zu KiB\n", why, window.peak() / 1024);
    }
}

TEST_F(Media, ACachedGalleryOfMoreThanAGalleryHoldsIsFetchedAgain)
{
    m_wiki->set_page("Decisions,_Decisions", box(img("a.png"), "A"));
    fs::create_directories(cache_folder());
    std::string photo = R"({"url":")" + url_of("z.png") + R"(","caption":"Z"})";
    test_support::write_file(
        cache_folder() / (kTask + ".json"), "[" + test_support::repeated(photo, kMaxPhotos + 1) + "]");
    auto photos = reference_media(kTask, options);
    ASSERT_TRUE(photos) << photos.error();
    EXPECT_THAT(*photos, ::testing::ElementsAre(Photo { url_of("a.png"), "A" }));
    EXPECT_EQ(m_wiki->page_requests("Decisions,_Decisions"), 1u);
}

TEST_F(Media, ImagesAsDataAddresses)
{
    const std::string path = "/escapefromtarkov_gamepedia/images/a.png";
    const std::string url = Wiki::image_url("a.png");
    const std::vector<std::tuple<const char*, std::optional<std::string>, bool, std::string>> cases {
        { "png with a parameter", "image/png; charset=binary", true, "image/png" },
        { "jpeg", "image/jpeg", true, "image/jpeg" },
        { "webp", "image/webp", true, "image/webp" },
        { "capital letters", "IMAGE/PNG", false, "" },
        { "gif", "image/gif", false, "" },
        { "missing", std::nullopt, false, "" },
        { "a space before the parameter", "image/png ; x", false, "" },
    };
    for (const auto& [name, type, accepted, media_type] : cases) {
        m_wiki->set_image(path, "\x89PNG\r\n", type);
        auto answer = reference_image_json(url, options);
        if (!accepted) {
            EXPECT_EQ(answer.error(), kUnavailable) << name;
            continue;
        }
        ASSERT_TRUE(answer) << name << ": " << answer.error();
        EXPECT_EQ(*answer, "\"data:" + media_type + ";base64,iVBORw0K\"") << name;
    }
    EXPECT_EQ(reference_image("https://images.test/other.png", options).error(), kUnavailable);
}

TEST_F(Media, ImageBodyLimitAndStatus)
{
    const std::string path = "/escapefromtarkov_gamepedia/images/big.png";
    const std::string url = Wiki::image_url("big.png");
    m_wiki->set_image(path, std::string(kMaxImageBytes, 'a'), "image/png");
    auto exact = reference_image(url, options);
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), std::string("data:image/png;base64,").size() + (kMaxImageBytes + 2) / 3 * 4);
    m_wiki->set_image(path, std::string(kMaxImageBytes + 1, 'a'), "image/png");
    EXPECT_EQ(reference_image(url, options).error(), kUnavailable);
    fake_client_control::Reply missing;
    missing.status = 404;
    missing.content_type = "image/png";
    m_wiki->set_image_reply(path, missing);
    EXPECT_EQ(reference_image(url, options).error(), kUnavailable);
}

TEST_F(Media, CacheFolderThatCannotBeMadeIsAnError)
{
    test_support::write_file(
        m_folder / "data" / "local.tollenbrook.desktop", "a file where the folder belongs");
    EXPECT_EQ(reference_media(kTask, options).error(), kUnavailable);
}

}
