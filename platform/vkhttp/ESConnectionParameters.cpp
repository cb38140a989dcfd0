#include "vkhttp/ESConnectionParameters.h"

namespace vk {
namespace elasticsearch {

ESConnectionParameters::~ESConnectionParameters() = default;

}  // namespace elasticsearch
}  // namespace vk
