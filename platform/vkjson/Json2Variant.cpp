#include "vkjson/Json2Variant.h"
