#include "notifications/notifications.h"

#include "base/embedded.h"

#include "base/json_value.h"

#include <array>
#include <utility>

TB_DECLARE_EMBEDDED(tb_locale_cs);
TB_DECLARE_EMBEDDED(tb_locale_de);
TB_DECLARE_EMBEDDED(tb_locale_es);
TB_DECLARE_EMBEDDED(tb_locale_es_MX);
TB_DECLARE_EMBEDDED(tb_locale_fr);
TB_DECLARE_EMBEDDED(tb_locale_it);
TB_DECLARE_EMBEDDED(tb_locale_ja);
TB_DECLARE_EMBEDDED(tb_locale_pl);
TB_DECLARE_EMBEDDED(tb_locale_ru);
TB_DECLARE_EMBEDDED(tb_locale_tr);
TB_DECLARE_EMBEDDED(tb_locale_zh_CN);

namespace notifications {

namespace {

    std::string_view dictionary_for(std::string_view language)
    {
        using base::embedded_text;
        const std::array<std::pair<std::string_view, std::string_view>, 11> dictionaries { {
            { "cs", embedded_text(tb_locale_cs, tb_locale_cs_size) },
            { "de", embedded_text(tb_locale_de, tb_locale_de_size) },
            { "es", embedded_text(tb_locale_es, tb_locale_es_size) },
            { "es-MX", embedded_text(tb_locale_es_MX, tb_locale_es_MX_size) },
            { "fr", embedded_text(tb_locale_fr, tb_locale_fr_size) },
            { "it", embedded_text(tb_locale_it, tb_locale_it_size) },
            { "ja", embedded_text(tb_locale_ja, tb_locale_ja_size) },
            { "pl", embedded_text(tb_locale_pl, tb_locale_pl_size) },
            { "ru", embedded_text(tb_locale_ru, tb_locale_ru_size) },
            { "tr", embedded_text(tb_locale_tr, tb_locale_tr_size) },
            { "zh-CN", embedded_text(tb_locale_zh_CN, tb_locale_zh_CN_size) },
        } };
        for (const auto& [tag, text] : dictionaries) {
            if (tag == language)
                return text;
        }
        return {};
    }

}

std::string translate(std::string_view language, std::string_view key)
{
    std::string_view dictionary = dictionary_for(language);
    if (dictionary.empty())
        return std::string(key);
    // Parsed on every call: calls are rare (one per alert), and nothing stays in memory.
    auto parsed = base::json::Value::parse(dictionary, nullptr, false);
    if (!parsed.is_object())
        return std::string(key);
    auto found = parsed.find(key);
    if (found == parsed.end() || !found->is_string())
        return std::string(key);
    return found->get<std::string>();
}

}
