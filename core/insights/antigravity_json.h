// The compact JSON form of an Antigravity fold: {"v","parent","gens":[[ts,model,[in,out,read]]],
// "beh"}; the reader accepts any "v".
#pragma once
#include "core/insights/antigravity.h"
#include "core/insights/json.h"

namespace insights::antigravity {
bool read_json(json::element e, AgyFold& f);
}
