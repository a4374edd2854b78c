#include "base/error.h"
#include "client_control/policy.h"
#include "notifications/fake_notification_server.h"
#include "notifications/identity.h"
#include "notifications/notifications.h"
#include "support/peak_memory.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace {

using test_support::FakeNotificationServer;
using test_support::PrivateBus;
using test_support::TempFolder;

// Translation -------------------------------------------------------------------------------------

struct TranslateCase {
    const char* why;
    const char* language;
    const char* key;
    const char* expected;
};

TEST(Translate, ChoosesTheDictionaryByTheExactTag)
{
    const TranslateCase cases[] = {
        { "German dictionary", "de", "Restock in", "Neubestückung in" },
        { "Mexican Spanish has its own dictionary", "es-MX", "Price target reached",
            "Se alcanzó el precio objetivo" },
        { "Simplified Chinese", "zh-CN", "Squad join request", "小队加入请求" },
        { "Japanese", "ja", "Restock now", "今すぐ再入荷してください" },
        { "tag in other letter case is unknown", "es-mx", "Restock in", "Restock in" },
        { "bare zh is unknown", "zh", "Restock now", "Restock now" },
        { "English is the key itself", "en", "Restock now", "Restock now" },
        { "empty tag", "", "Squad join request", "Squad join request" },
        { "a translated text is no key", "de", "Neubestückung in", "Neubestückung in" },
        { "a key the dictionary lacks", "fr", "A new version is available", "A new version is available" },
        { "key compared byte for byte", "de", "restock in", "restock in" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(notifications::translate(row.language, row.key), row.expected) << row.why;
}

TEST(Translate, EveryDictionaryHoldsTheFourBackEndTexts)
{
    const char* keys[] = { "Restock in", "Restock now", "Price target reached", "Squad join request" };
    const std::pair<const char*, std::array<const char*, 4>> rows[] = {
        { "cs",
            { "Doplnění za", "Doplňte zásoby nyní", "Dosažena cílová cena", "Žádost o připojení k četě" } },
        { "de", { "Neubestückung in", "Jetzt auffüllen", "Preisziel erreicht", "Squad-Beitrittsanfrage" } },
        { "es",
            { "Reposición en", "Reabastecer ahora", "Se alcanzó el precio objetivo",
                "Solicitud para unirse al equipo" } },
        { "es-MX",
            { "Reposición en", "Reabastecer ahora", "Se alcanzó el precio objetivo",
                "Solicitud para unirse al equipo" } },
        { "fr",
            { "Réapprovisionnement dans", "Réapprovisionner maintenant", "Prix cible atteint",
                "demande d'adhésion à l'équipe" } },
        { "it",
            { "Rifornimento tra", "Riforniscilo adesso", "Prezzo obiettivo raggiunto",
                "Richiesta di unione alla squadra" } },
        { "ja", { "補充まで", "今すぐ再入荷してください", "目標価格に達しました", "分隊参加リクエスト" } },
        { "pl",
            { "Uzupełnienie za", "Uzupełnij teraz", "Osiągnięto cenę docelową",
                "Prośba o dołączenie do drużyny" } },
        { "ru",
            { "До обновления", "Время обновления", "Целевая цена достигнута",
                "Запрос на присоединение к отряду" } },
        { "tr",
            { "Yenilenmeye kalan", "Şimdi stoklayın", "Fiyat hedefine ulaşıldı", "Kadroya katılma isteği" } },
        { "zh-CN", { "补货倒计时", "立即补货", "已达到目标价格", "小队加入请求" } },
    };
    for (const auto& [language, texts] : rows) {
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_EQ(notifications::translate(language, keys[i]), texts[i]) << language << " / " << keys[i];
    }
}

// Log ---------------------------------------------------------------------------------------------

std::string read_all(const std::filesystem::path& path)
{
    return test_support::read_file(path).value_or("<missing>");
}

TEST(NotificationLog, WritesSecondsSpaceMessageAndCreatesTheFolder)
{
    TempFolder temp;
    auto folder = temp / "local" / "local.tollenbrook.desktop";
    auto before = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                      .count();
    notifications::log_notification(folder, "first");
    notifications::log_notification(folder, "two\nlines");
    std::string text = read_all(folder / "notifications.log");

    auto space = text.find(' ');
    ASSERT_NE(space, std::string::npos);
    long long seconds = std::stoll(text.substr(0, space));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, before + 60);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+ first\n[0-9]+ two\nlines\n"))) << text;
}

TEST(NotificationLog, RestartsOnlyAboveTheLimit)
{
    TempFolder temp;
    auto file = temp / "notifications.log";

    test_support::write_file(file, std::string(notifications::kNotificationLogLimit, 'x'));
    notifications::log_notification(temp.path(), "kept");
    std::string text = read_all(file);
    EXPECT_EQ(text.substr(0, notifications::kNotificationLogLimit),
        std::string(notifications::kNotificationLogLimit, 'x'))
        << "a file of exactly the limit is appended to";
    EXPECT_TRUE(text.ends_with(" kept\n"));

    test_support::write_file(file, std::string(notifications::kNotificationLogLimit + 1, 'x'));
    notifications::log_notification(temp.path(), "fresh");
    text = read_all(file);
    EXPECT_EQ(text.find('x'), std::string::npos) << "one byte above the limit starts the file again";
    EXPECT_TRUE(text.ends_with(" fresh\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(NotificationLog, ConcurrentWritersKeepWholeLinesAndTheFileStaysCapped)
{
    TempFolder temp;
    std::vector<std::thread> writers;
    const std::string message(1000, 'm');
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                notifications::log_notification(temp.path(), message);
        });
    }
    for (auto& writer : writers)
        writer.join();
    std::string echoed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 400) << "every message is echoed";
    std::string text = read_all(temp / "notifications.log");
    EXPECT_LE(text.size(), notifications::kNotificationLogLimit + 1100);
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.substr(line.find(' ') + 1), message);
        start = end + 1;
    }
}

TEST(NotificationLog, UnknownOrUnwritableFolderLosesTheLineQuietly)
{
    notifications::log_notification(base::error_message("no folder"), "lost");
    TempFolder temp;
    test_support::write_file(temp / "blocker", "a file where the folder should be");
    notifications::log_notification(temp / "blocker" / "inner", "lost too");
    EXPECT_FALSE(std::filesystem::exists(temp / "blocker" / "inner"));
}

// Identity ----------------------------------------------------------------------------------------

TEST(NotificationIdentity, ClassIdIsTheDigestPrefixInDigestOrder)
{
    // SHA-256("local.tollenbrook.desktop.notification-activator") begins cfe96edbb38444e33629588729fd7689.
    EXPECT_EQ(notifications::activator_class_id("local.tollenbrook.desktop"),
        "{CFE96EDB-B384-44E3-3629-588729FD7689}");
    EXPECT_EQ(notifications::activator_class_id("local.tollenbrook.desktop").size(), 38u);
}

notifications::NotificationIdentity identity_in(const TempFolder& temp, std::filesystem::path executable)
{
    return { "local.tollenbrook.desktop", "Tollenbrook", temp / "local" / "local.tollenbrook.desktop",
        temp / "applications", std::move(executable) };
}

TEST(NotificationIdentity, DesktopEntryQuotesTheProgramPath)
{
    TempFolder temp;
    auto identity = identity_in(temp, "/opt/My Games/tollenbrook");
    std::string text = notifications::desktop_entry_text(identity, "{CLASS}");
    EXPECT_NE(text.find("\nExec=\"/opt/My Games/tollenbrook\" --toast-activated\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nName=Tollenbrook\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=" + (identity.local_data_folder / "notification-icon.png").string() + "\n"),
        std::string::npos);
    EXPECT_NE(text.find("\nX-Tollenbrook-Activator={CLASS}\n"), std::string::npos);

    identity.executable = "/tmp/a$b\"c`d\\e%f/tollenbrook";
    text = notifications::desktop_entry_text(identity, "{CLASS}");
    // Quoting escapes $ " ` \ with a backslash and doubles %; the string rule then doubles backslashes.
    EXPECT_NE(text.find("\nExec=\"/tmp/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f/tollenbrook\" --toast-activated\n"),
        std::string::npos)
        << text;
}

TEST(NotificationIdentity, IconIsWrittenWhenMissingOrDifferentAndLeftAloneWhenEqual)
{
    TempFolder temp;
    auto identity = identity_in(temp, "/usr/bin/tollenbrook");
    auto icon_file = identity.local_data_folder / "notification-icon.png";
    auto no_bus
        = Result<std::shared_ptr<notifications::DesktopNotifications>>(base::error_message("no session bus"));

    EXPECT_EQ(notifications::register_identity(identity, no_bus, {}).error(), "no session bus");
    auto icon = notifications::notification_icon();
    EXPECT_EQ(read_all(icon_file), std::string(icon.begin(), icon.end()));
    EXPECT_TRUE(std::filesystem::exists(identity.applications_folder / "local.tollenbrook.desktop.desktop"));

    // An identical icon keeps its modification time.
    auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    std::filesystem::last_write_time(icon_file, old_time);
    (void)notifications::register_identity(identity, no_bus, {});
    EXPECT_EQ(std::filesystem::last_write_time(icon_file), old_time);

    test_support::write_file(icon_file, "not the icon");
    (void)notifications::register_identity(identity, no_bus, {});
    EXPECT_EQ(read_all(icon_file), std::string(icon.begin(), icon.end()));
}

TEST(NotificationIdentity, AHugeFileAtTheIconOrTheEntryCostsNoMoreThanWhatIsCompared)
{
    TempFolder temp;
    auto identity = identity_in(temp, "/usr/bin/tollenbrook");
    auto no_bus
        = Result<std::shared_ptr<notifications::DesktopNotifications>>(base::error_message("no session bus"));
    std::filesystem::create_directories(identity.local_data_folder);
    std::filesystem::create_directories(identity.applications_folder);
    const std::filesystem::path files[] = { identity.local_data_folder / "notification-icon.png",
        identity.applications_folder / "local.tollenbrook.desktop.desktop" };
    for (const auto& file : files) {
        // Sparse: 512 MiB long, nothing on the disk.
        std::filesystem::remove(file);
        test_support::write_file(file, "");
        std::filesystem::resize_file(file, 512 * test_support::MiB);
        test_support::PeakMemory window;
        (void)notifications::register_identity(identity, no_bus, {});
        EXPECT_LE(window.peak(), 4 * test_support::MiB) << file;
        EXPECT_LT(std::filesystem::file_size(file), test_support::MiB) << file << " is written again";
    }
}

TEST(NotificationIdentity, AnUnwritableEntryFolderEndsTheStepWithTheSystemsText)
{
    TempFolder temp;
    auto identity = identity_in(temp, "/usr/bin/tollenbrook");
    test_support::write_file(identity.applications_folder, "a file, not a folder");
    auto result = notifications::register_identity(identity, base::error_message("not reached"), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error(), "not reached");
    EXPECT_FALSE(result.error().empty());
}

// The desktop notification service ----------------------------------------------------------------

class DesktopNotificationsTest : public ::testing::Test {
protected:
    TempFolder temp;
    PrivateBus bus { temp.path() };

    std::shared_ptr<notifications::DesktopNotifications> connect()
    {
        auto connected = notifications::DesktopNotifications::connect(bus.address());
        EXPECT_TRUE(connected.has_value()) << connected.error();
        return *connected;
    }

    static notifications::Toast toast(std::string title, std::string body, bool sound)
    {
        return { "Tollenbrook", "local.tollenbrook.desktop", "/icons/notification-icon.png", std::move(title),
            std::move(body), sound };
    }
};

TEST_F(DesktopNotificationsTest, ReachesTheServiceWithTitleBodyAndSoundHints)
{
    FakeNotificationServer server(bus.address(), { "body", "actions" });
    auto notifications = connect();

    auto loud = notifications->show(
        toast(notifications::translate("de", "Price target reached"), "Graphics card 1 <2>", true));
    ASSERT_TRUE(loud.has_value()) << loud.error();
    auto quiet = notifications->show(toast("Squad join request", "a & b", false));
    ASSERT_TRUE(quiet.has_value()) << quiet.error();

    auto received = server.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].id, *loud);
    EXPECT_EQ(received[0].summary, "Preisziel erreicht");
    EXPECT_EQ(received[0].body, "Graphics card 1 <2>") << "a service without markup gets the text as is";
    EXPECT_EQ(received[0].app_name, "Tollenbrook");
    EXPECT_EQ(received[0].app_icon, "/icons/notification-icon.png");
    EXPECT_EQ(received[0].hints.at("desktop-entry"), "'local.tollenbrook.desktop'");
    EXPECT_EQ(received[0].hints.count("sound-name"), 1u);
    EXPECT_EQ(received[0].hints.count("suppress-sound"), 0u);
    EXPECT_EQ((received[0].actions), (std::vector<std::string> { "default", "Tollenbrook" }));

    EXPECT_EQ(received[1].hints.at("suppress-sound"), "true");
    EXPECT_EQ(received[1].hints.count("sound-name"), 0u);
}

TEST_F(DesktopNotificationsTest, BodyIsEscapedWhenTheServiceReadsMarkup)
{
    FakeNotificationServer server(bus.address(), { "body", "body-markup" });
    auto notifications = connect();
    ASSERT_TRUE(notifications->show(toast("<b>title</b> & co", "<i>x</i> & \"y\"", true)).has_value());
    auto received = server.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "&lt;i&gt;x&lt;/i&gt; &amp; &quot;y&quot;");
    EXPECT_EQ(received[0].summary, "<b>title</b> & co") << "the summary is plain text by definition";
}

TEST_F(DesktopNotificationsTest, WithoutAServiceTheCallFails)
{
    auto notifications = connect();
    auto shown = notifications->show(toast("t", "b", true));
    ASSERT_FALSE(shown.has_value());
    EXPECT_FALSE(shown.error().empty());
}

// Counts activations and lets the test wait for the next one.
struct Activations {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;

    std::function<void()> callback()
    {
        return [this] {
            {
                std::lock_guard guard(lock);
                ++count;
            }
            changed.notify_all();
        };
    }
    int wait_for(int wanted)
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return count >= wanted; });
        return count;
    }
};

TEST_F(DesktopNotificationsTest, AClickOnOurNotificationActivatesOthersDoNot)
{
    FakeNotificationServer server(bus.address(), { "body", "actions" });
    auto notifications = connect();
    Activations activations;
    ASSERT_TRUE(notifications::start_activation_server(notifications, activations.callback()).has_value());

    auto id = notifications->show(toast("t", "b", true));
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(server.senders().size(), 1u);

    // Ignored: an id this program never showed, and a look-alike signal from a peer that does not
    // own the service. The clicks after them arrive later, so counting them settles the order.
    server.click(*id + 100, "default");
    test_support::emit_foreign_action(bus.address(), *id, "default");
    server.click(*id, "default", server.senders()[0]);
    EXPECT_EQ(activations.wait_for(1), 1);
    server.click(*id, "default");
    EXPECT_EQ(activations.wait_for(2), 2) << "a click sent to everyone counts as well";

    notifications->stop();
}

TEST_F(DesktopNotificationsTest, OnlyTheNewestNotificationsCanBeActivated)
{
    FakeNotificationServer server(bus.address(), { "body", "actions" });
    auto notifications = connect();
    Activations activations;
    ASSERT_TRUE(notifications::start_activation_server(notifications, activations.callback()).has_value());

    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < notifications::kRememberedNotifications + 1; ++i)
        ids.push_back(notifications->show(toast("t", std::to_string(i), false)).value());
    server.click(ids.front(), "default");
    server.click(ids[1], "default");
    EXPECT_EQ(activations.wait_for(1), 1);
    server.click(ids.back(), "default");
    EXPECT_EQ(activations.wait_for(2), 2);
    notifications->stop();
}

TEST_F(DesktopNotificationsTest, AStoppedServerReportsItsFailure)
{
    auto notifications = connect();
    notifications->stop();
    auto started = notifications::start_activation_server(notifications, [] {});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "activation server stopped");
}

TEST_F(DesktopNotificationsTest, IdentityWithABusStartsTheActivationServer)
{
    auto identity = identity_in(temp, "/usr/bin/tollenbrook");
    auto notifications = notifications::DesktopNotifications::connect(bus.address());
    ASSERT_TRUE(notifications.has_value());
    EXPECT_TRUE(notifications::register_identity(identity, notifications, [] {}).has_value());
    (*notifications)->stop();
}

}

namespace {

class SendToastTest : public DesktopNotificationsTest {
protected:
    notifications::ToastSource source()
    {
        return { "Tollenbrook", "local.tollenbrook.desktop", temp / "local",
            notifications::DesktopNotifications::connect(bus.address()) };
    }

    // Installs a client-control document as the start-up cache read does.
    void install_policy(std::string_view document)
    {
        test_support::write_file(temp / "client-control.json", document);
        client_control::load_cache(temp / "client-control.json");
    }
};

TEST_F(SendToastTest, ATranslatedTitleReachesTheServiceWithTheIcon)
{
    FakeNotificationServer server(bus.address(), { "body" });
    auto app = source();
    test_support::write_file(temp / "local" / "notification-icon.png", "png");
    notifications::send_toast(app, notifications::translate("ru", "Restock now"), "Prapor", false);
    auto received = server.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Время обновления");
    EXPECT_EQ(received[0].body, "Prapor");
    EXPECT_EQ(received[0].app_icon, (temp / "local" / "notification-icon.png").string());
    EXPECT_EQ(received[0].hints.at("suppress-sound"), "true");
    EXPECT_FALSE(std::filesystem::exists(temp / "local" / "notifications.log"));
}

TEST_F(SendToastTest, SwitchedOffShowsNothingAndLogsNothing)
{
    FakeNotificationServer server(bus.address(), { "body" });
    install_policy(R"({"revision":1,"features":{"notifications":false}})");
    notifications::send_toast(source(), "hidden", "b", true);
    install_policy(R"({"revision":2,"pages":{"notifications":false}})");
    notifications::send_toast(source(), "hidden too", "b", true);
    install_policy(R"({"revision":3})");
    notifications::send_toast(source(), "shown", "b", true);
    auto received = server.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "shown");
    EXPECT_FALSE(std::filesystem::exists(temp / "local" / "notifications.log"));
}

TEST_F(SendToastTest, AFailureBecomesOneLogLine)
{
    auto app = source();
    ::testing::internal::CaptureStderr();
    notifications::send_toast(app, "t", "b", true); // nobody owns the service on this bus
    app.notifications = base::error_message("no session bus");
    notifications::send_toast(app, "t", "b", true);
    (void)::testing::internal::GetCapturedStderr();
    std::string log = read_all(temp / "local" / "notifications.log");
    EXPECT_TRUE(std::regex_match(log,
        std::regex("[0-9]+ Sending desktop notification failed: [^\n]+\n"
                   "[0-9]+ Sending desktop notification failed: no session bus\n")))
        << log;
}

}
