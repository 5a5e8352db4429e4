// The code hybrid retriever: ranks an agent's cached chunks for a free-text
// query by vector similarity, keyword overlap and a handful of name, summary,
// content, route, type, parent-class and line-number signals.
#pragma once

#include "coding/sourceblender/chunk_index.hpp"
#include "coding/sourceblender/native.hpp"
#include "coding/sourceblender/query.hpp"
#include "coding/sourceblender/ranking.hpp"
#include "coding/sourceblender/similarity.hpp"
#include "coding/sourceblender/vocabulary.hpp"
