#pragma once

// The fixture generation of GenerationFixture.h, completed with what a report shows
// and the generation there leaves empty: annotation views and types, rasters, and
// needed source models that end up in each of the report's source-model groups.
//
//   annotation views   doc  type  count  uncompressed  compressed  rasters
//     1 "front"         7    1     4      2000          500         1, 2
//     2 "back"          7    1     2      1000          333         2, 3 (3 is missing)
//     3 "top"           8    2     3      0             none        none
//   rasters            1: 20480 bytes, 2: 1000 bytes
//   needed models      4 "/m/d.cad"  mirrored, no index before or after mirroring
//                      5 "/m/e.cad"  mirrored, every index removed by mirroring
//                      6 "/m/f.cad"  mirrored under another path: not mirrored

#include <string>

#include "GenerationFixture.h"

namespace zqtest {
namespace generation {

inline std::string ReportExtrasSql() {
  return "INSERT INTO \"Metadata\".\"AnnotationViewTypes\" VALUES (1, '3d'), (2, '2d');"
         "INSERT INTO \"Metadata\".\"AnnotationViews\" VALUES"
         " (1, 7, 'front', 1, 4, 2000, decode(repeat('ab', 500), 'hex'), '{1,2}'),"
         " (2, 7, 'back', 1, 2, 1000, decode(repeat('cd', 333), 'hex'), '{2,3}'),"
         " (3, 8, 'top', 2, 3, 0, NULL, '{}');"
         "INSERT INTO \"Metadata\".\"Rasters\" VALUES"
         " (1, decode(repeat('00', 20480), 'hex'), 'png'), (2, decode(repeat('11', 1000), 'hex'), 'jpg');"
         "INSERT INTO \"TessarynGeneration\".\"SourceModels\" (source_model_id, source_model_path, mirrored, icount,"
         " icountrm) VALUES (4, '/m/d.cad', true, 0, 0), (5, '/m/e.cad', true, 0, 9), (6, '/m/other.cad', true, 30, 0);"
         "INSERT INTO \"TessarynGeneration\".\"SourceModelsNeeded\" (source_model_id, source_model_path, isnew) VALUES"
         " (4, '/m/d.cad', true), (5, '/m/e.cad', true), (6, '/m/f.cad', true);";
}

inline std::string ReportGenerationSql() { return WholeGenerationSql() + ReportExtrasSql(); }

}  // namespace generation
}  // namespace zqtest
