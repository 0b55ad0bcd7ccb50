// vorn.field.perilmap: the docstrings of the module, its class and
// methods (docs.cpp).
#pragma once

namespace vorn::field {

// Each name is declared extern because a const object at namespace scope otherwise has internal
// linkage in C++. With extern, every file that includes this header refers to the one shared
// definition rather than getting its own. Both the pointer and the characters it points to are
// const, so the pointer cannot be reassigned and the text cannot be written through it.
extern const char *const kDoc;
extern const char *const kClassSections;
extern const char *const kInitDoc;
extern const char *const kLenDoc;
extern const char *const kIterDoc;
extern const char *const kNextDoc;
extern const char *const kGetItemDoc;
extern const char *const kReloadBboxDoc;
extern const char *const kCenterDoc;
extern const char *const kReloadCenterDoc;
extern const char *const kSetBboxDoc;
extern const char *const kGetExtentDoc;
extern const char *const kSetAllRepulsionDoc;
extern const char *const kNewRgjDoc;
extern const char *const kAddRgjDoc;
extern const char *const kAddFieldDoc;
extern const char *const kDelRgjDoc;
extern const char *const kBuildQuadtreeDoc;
extern const char *const kEnableQuadtreeDoc;
extern const char *const kDisableQuadtreeDoc;
extern const char *const kEvalDoc;
extern const char *const kEvalPerDoc;
extern const char *const kSquaredDistDoc;
extern const char *const kSquaredDistListDoc;
extern const char *const kSquaredDistPerDoc;
extern const char *const kGroupDoc;
extern const char *const kRepulsionVectorsDoc;
extern const char *const kContactPointsDoc;
extern const char *const kRepulsionFlatDoc;
extern const char *const kContactFlatDoc;
extern const char *const kGradientDoc;
extern const char *const kInBboxDoc;
extern const char *const kFindBboxDoc;
extern const char *const kRouteAreaDoc;
extern const char *const kRouteHighestDoc;
extern const char *const kToImageDoc;
extern const char *const kToRGeoJSONDoc;
extern const char *const kGeoInterfaceDoc;
extern const char *const kReduceDoc;
extern const char *const kSetStateDoc;
extern const char *const kReprDoc;
extern const char *const kIdentityDoc;

} // namespace vorn::field
