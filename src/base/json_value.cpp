#include "base/json_value.h"

TB_JSON_MEMBERS(template)
