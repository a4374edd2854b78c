#include "scanner_review/recorder.h"

#include "scanner_review/access.h"
#include "scanner_review/recording.h"
#include "scanner_review/store.h"

namespace scanner_review {

Recorder::Recorder(shell::AppHandle app)
    : m_app(std::move(app))
{
}

bool Recorder::enabled() { return scanner_review::enabled(); }

void Recorder::initialize(const shell::AppHandle& app) { scanner_review::initialize(app); }

std::optional<std::string> Recorder::begin(const shell::AppHandle& app, std::string_view label,
    std::string_view mode, const base::json::Value& config, const base::json::Value& trigger)
{
    return scanner_review::begin(app, std::string(label), std::string(mode), config, trigger);
}

void Recorder::finish(std::string_view record_id, const base::json::Value& outcome)
{
    scanner_review::finish(m_app, std::string(record_id), outcome);
}

void Recorder::presented(std::string_view record_id, bool shown)
{
    scanner_review::presented(m_app, std::string(record_id), shown);
}

void Recorder::image(const shell::AppHandle& app, scanner::ReviewImage image)
{
    if (!image.pixels)
        return;
    scanner_review::image(app, image.record_id, *image.pixels, image.width, image.height, image.cursor[0],
        image.cursor[1], image.crop[0], image.crop[1], image.crop[2], image.crop[3], image.mode);
}

std::string Recorder::fingerprint() { return scanner_review::fingerprint(); }

}
