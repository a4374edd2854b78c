// The plain text of a wiki caption on one core.
//
// CaptionOfEntities: a caption that is a whole page-limit reply of "&amp;", the case that took
// seconds while every entity moved the rest of the text. CaptionOfProse: the same size of ordinary
// caption text with an entity now and then.

#include "quest_media/quest_media.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeated(std::string_view piece)
{
    std::string text;
    while (text.size() + piece.size() <= quest_media::kMaxPageBytes)
        text += piece;
    return text;
}

void caption(benchmark::State& state, const std::string& html)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(quest_media::plain_text(html));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void CaptionOfEntities(benchmark::State& state) { caption(state, repeated("&amp;")); }
void CaptionOfProse(benchmark::State& state)
{
    caption(
        state, repeated("The key is on the <b>second</b> floor, behind the &quot;blue&quot; door.&nbsp;"));
}

}

BENCHMARK(CaptionOfEntities)->Unit(benchmark::kMillisecond);
BENCHMARK(CaptionOfProse)->Unit(benchmark::kMillisecond);
