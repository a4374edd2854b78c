#pragma once

#include "update_download/update_download.h"

#include "fake_update_server/server.h"
#include "support/temp_folder.h"
#include "support/update_offer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace update_download_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_update_server::Fault;

inline void write(const fs::path& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> names(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// Progress reports, kept for the test to look at.
class ProgressLog {
public:
    update_download::Progress sink()
    {
        return [this](std::string_view stage, std::uint64_t received, std::uint64_t total) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back({ std::string(stage), received, total });
        };
    }
    bool saw(std::string_view stage)
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(
            m_reports.begin(), m_reports.end(), [&](const auto& r) { return r.stage == stage; });
    }

private:
    struct Report {
        std::string stage;
        std::uint64_t received;
        std::uint64_t total;
    };
    std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// A fake update service with a fresh authority, and an offer whose transfers trust it.
class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto certificates = fake_client_control::make_test_ca(folder / "ca.pem");
        ASSERT_TRUE(certificates) << certificates.error();
        m_certificates = *certificates;
        auto started = fake_update_server::Server::start(m_certificates);
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        offer = signer.offer("unused");
        offer.download_url = server->origin() + "/Tollenbrook.msi";
        offer.ca_file = (folder / "ca.pem").string();
        downloads = folder / "update-downloads";
        fs::create_directories(downloads);
        // Short limits keep the fault cases quick; the logic is the same as with the real ones.
        timeouts.response = 3s;
        timeouts.read_gap = 1500ms;
        timeouts.range_deadline = 20s;
        timeouts.progress_window = 4s;
        timeouts.progress_tick = 50ms;
    }

    std::unique_ptr<fake_update_server::Server> second_server()
    {
        return fake_update_server::Server::start(m_certificates).value();
    }

    update_download::FetchJob job(
        const std::string& path, const std::string& bytes, std::string name = "file")
    {
        update_download::FetchJob job;
        job.url = server->origin() + path;
        job.expected_size = bytes.size();
        job.verify = [expected = update_delta::sha256_hex(bytes)](std::string_view got) -> Result<void> {
            if (update_delta::sha256_hex(got) != expected)
                return std::unexpected(std::string("File checksum mismatch"));
            return {};
        };
        job.checkpoint_folder = downloads / name;
        job.offer = offer;
        job.progress = progress.sink();
        job.timeouts = timeouts;
        return job;
    }

    std::vector<std::string> log_phases() const { return log_members("phase"); }
    std::vector<std::string> log_errors() const { return log_members("error"); }

    std::vector<std::string> log_members(const std::string& key) const
    {
        std::vector<std::string> values;
        std::ifstream in(downloads / "transfer-events.jsonl");
        for (std::string line; std::getline(in, line);)
            values.push_back(base::json::parse(line).value().at(key).get<std::string>());
        return values;
    }

    test_support::TempFolder folder;
    test_support::UpdateSigner signer;
    std::unique_ptr<fake_update_server::Server> server;
    update_delta::Offer offer;
    fs::path downloads;
    update_download::TransferTimeouts timeouts;
    ProgressLog progress;

private:
    fake_client_control::Certificates m_certificates;
};

}
