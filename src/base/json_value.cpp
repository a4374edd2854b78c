#include "base/json_value.h"

template class nlohmann::basic_json<>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::lexer<nlohmann::json, base::json::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, base::json::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, base::json::CharInput>;
template class nlohmann::detail::parser<nlohmann::json, base::json::CharInput>;
template class nlohmann::detail::lexer<nlohmann::json, base::json::ByteInput>;
template class nlohmann::detail::parser<nlohmann::json, base::json::ByteInput>;
