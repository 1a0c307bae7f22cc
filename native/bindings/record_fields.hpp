// Field names of the document-model records, in field order: the tables the
// readers hand record_read_layout (record_slots.hpp) to read a record's
// fields straight from its slots. A field's index here is its slot index.
// Each table is one object for the whole module (inline), as the layout
// answers are remembered per class and table address.
#pragma once

#include "record_slots.hpp"

namespace tesra::bindings {

inline const FieldSpec kDataFields[] = {{"source", nullptr, false}, {"target", nullptr, false},
                                        {"targets", nullptr, false}, {"plural", nullptr, false},
                                        {"tags", nullptr, false}, {"meta", nullptr, false},
                                        {"status", nullptr, false}, {"comments", nullptr, false},
                                        {"previous_context", nullptr, false},
                                        {"next_context", nullptr, false},
                                        {"extensions", nullptr, false}};
namespace data_field {
inline constexpr std::size_t source = 0, target = 1, targets = 2, plural = 3, tags = 4, status = 6, extensions = 10;
}  // namespace data_field

inline const FieldSpec kTargetFields[] = {{"text", nullptr, false}, {"status", nullptr, false},
                                          {"tags", nullptr, false}, {"plural", nullptr, false},
                                          {"meta", nullptr, false}, {"comments", nullptr, false},
                                          {"extensions", nullptr, false}};
namespace target_field {
inline constexpr std::size_t text = 0, status = 1, tags = 2, plural = 3;
}  // namespace target_field

inline const FieldSpec kMetaFields[] = {{"usage_count", nullptr, false}, {"last_used", nullptr, false},
                                        {"first_used", nullptr, false}, {"created", nullptr, false},
                                        {"updated", nullptr, false}, {"max_length", nullptr, false},
                                        {"min_length", nullptr, false}, {"extensions", nullptr, false}};
inline const FieldSpec kPluralFields[] = {{"variant", nullptr, false}, {"count", nullptr, false},
                                          {"category", nullptr, false}, {"extensions", nullptr, false}};
inline const FieldSpec kTagsFields[] = {{"source_tag_map", nullptr, false},
                                        {"target_tag_map", nullptr, false},
                                        {"source_parts", nullptr, false},
                                        {"target_parts", nullptr, false}};
namespace tags_field {
inline constexpr std::size_t source_tag_map = 0, source_parts = 2;
}  // namespace tags_field
inline const FieldSpec kTargetTagsFields[] = {{"tag_map", nullptr, false}, {"parts", nullptr, false}};
inline const FieldSpec kTieFields[] = {{"id", nullptr, false}, {"type", nullptr, false},
                                       {"attributes", nullptr, false}, {"attribute_data", nullptr, false},
                                       {"position", nullptr, false}, {"order", nullptr, false},
                                       {"pair_id", nullptr, false}, {"original_name", nullptr, false},
                                       {"original_text", nullptr, false}};
namespace tie_field {
inline constexpr std::size_t id = 0, type = 1, attributes = 2, attribute_data = 3, order = 5, pair_id = 6,
                             original_name = 7, original_text = 8;
}  // namespace tie_field
inline const FieldSpec kTextPartFields[] = {{"value", nullptr, false}};
inline const FieldSpec kCodePartFields[] = {{"ref", nullptr, false}};
inline const FieldSpec kCommentFields[] = {{"context", nullptr, false}, {"timestamp", nullptr, false},
                                           {"origin", nullptr, false}, {"context_key", nullptr, false},
                                           {"extensions", nullptr, false}};
inline const FieldSpec kOriginFields[] = {{"system", nullptr, false}, {"project", nullptr, false},
                                          {"creator_id", nullptr, false}, {"extensions", nullptr, false}};
inline const FieldSpec kContextFields[] = {{"unit_id", nullptr, false}, {"source", nullptr, false},
                                           {"target", nullptr, false}, {"extensions", nullptr, false}};

}  // namespace tesra::bindings
