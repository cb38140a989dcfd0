#pragma once

// A small generation, driven the way the generation engine drives a generation
// database: mirror three source models, renumber four geometries, record file
// versions, lay out the build, then load a product structure of four nodes and five
// leaves. Each step is one SQL text, so the temporary tables the engine hands over
// live in the session that calls the function.
//
// What the fixture holds (engine ids; after loading, nodes follow the last leaf):
//
//   source model 1 "/m/a.cad"  mirrored, 300 indices, materials \xaa (index 0), \xbb (1)
//   source model 2 "/m/b.cad"  mirrored, 90 indices, 6 of them removed by mirroring,
//                              material \xbb
//   source model 3 "/m/c.cad"  not mirrored (material \xcc, visibler 3 dropped by end_mirror)
//   geometry 10 (model 1)  box 0..1 on every axis, inside the limit box 0..10
//   geometry 11 (model 1)  box 5..20 x 5..6 x 5..6, outside the limit box
//   geometry 12 (model 2)  box with a minimum above its maximum: kept without box
//   geometry 13 (model 3)  not produced (no box row): renumbered 0
//
//   instance     engine id   after  parent  part  link  geometry  engine bits
//   node N1      1073741825      6  0       100   0     0         0
//   node N2      1073741826      7  N1      101   1     0         0
//   node N3      1073741827      8  N1      102   2     0         0      (part 102 annotated)
//   node N4      1073741830     11  N1      103   5     0         8      (no leaf below)
//   leaf L1               1      1  N2      104   3     10        0
//   leaf L2               2      2  N2      104   4     12        0
//   leaf L3               3      3  N3      104   3     11        0
//   leaf L4               4      4  N3      102   4     13        0
//   leaf L5               5      5  N3      105   6     0         0
//
// Attached documents: document 1 on L2, document 2 on N2.

#include <string>

namespace zqtest {
namespace generation {

const char kBuildId[] = "{01234567-89ab-cdef-0123-456789abcdef}";

// Source models, what the engine needs before mirroring.
inline std::string SourceModelsSql() {
  return "INSERT INTO \"TessarynGeneration\".\"SourceModels\" (source_model_id, source_model_path) VALUES"
         " (1, '/m/a.cad'), (2, '/m/b.cad'), (3, '/m/c.cad');"
         "INSERT INTO \"TessarynGeneration\".\"SourceModelsNeeded\" (source_model_id, source_model_path, isnew) VALUES"
         " (1, '/m/a.cad', true), (2, '/m/b.cad', true), (3, '/m/c.cad', false);"
         "INSERT INTO \"TessarynGeneration\".\"GenerationProperties\" VALUES"
         " ('projectid', 'project-1'), ('limitaabb', '[0, 10, 0, 10, 0, 10]');";
}

// One commit_mirror call with its four temporary tables.
inline std::string CommitMirrorSql() {
  return "CREATE TEMPORARY TABLE temp_src_model_info_update (id int4, tetag text, mir boolean, ic int4, vc int4,"
         " mt int4, sgc int4, box bytea, icrm int4, vcrm int4);"
         "INSERT INTO temp_src_model_info_update VALUES"
         " (1, 'etag-1', true, 300, 100, 12, 2, decode(repeat('01', 60), 'hex'), 0, 0),"
         " (2, 'etag-2', true, 90, 30, 5, 1, decode(repeat('02', 60), 'hex'), 6, 2),"
         " (3, 'etag-3', false, 0, 0, -1, 0, NULL, 0, 0);"
         "CREATE TEMPORARY TABLE temp_new_mirror_settings (source_model_id int4, newmirrorsettings json);"
         "INSERT INTO temp_new_mirror_settings VALUES (2, '{\"lod\":1}');"
         "CREATE TEMPORARY TABLE temp_sub_mat (source_model_id int4, material_data bytea, mat_idx int4);"
         "INSERT INTO temp_sub_mat VALUES (1, '\\xaa', 0), (1, '\\xbb', 1), (2, '\\xbb', 0), (3, '\\xcc', 0);"
         "CREATE TEMPORARY TABLE temp_file_visiblers (source_model_id int4, voxelgroups bytea[], voxelcount int8);"
         "INSERT INTO temp_file_visiblers VALUES (1, '{\"\\\\x01\"}', 5), (3, '{}', 1);"
         "SELECT \"TessarynGeneration\".commit_mirror();"
         "SELECT \"TessarynGeneration\".end_mirror();";
}

inline std::string RebuildGeometriesSql() {
  return "CREATE TABLE \"TessarynGeneration\".\"GeometriesTmp\" (geom_id int4, source_model_id int4, xform bytea);"
         "INSERT INTO \"TessarynGeneration\".\"GeometriesTmp\" VALUES"
         " (10, 1, '\\x10'), (11, 1, '\\x11'), (12, 2, '\\x12'), (13, 3, '\\x13');"
         "CREATE TEMPORARY TABLE temp_instances_bb (geom_id int4, aabb bytea);"
         "INSERT INTO temp_instances_bb VALUES"
         " (10, zq_aabb('{0,0,0,1,1,1}')), (11, zq_aabb('{5,5,5,20,6,6}')), (12, zq_aabb('{3,3,3,1,4,4}'));"
         "SELECT \"TessarynGeneration\".rebuildGeometriesTable();";
}

inline std::string FileVersionsSql() {
  return "CREATE TEMPORARY TABLE temp_file_versions (source_model_id int4, previous_etag text, highdef_version int4,"
         " lowdef_version int4, lowdef_trlcount int4);"
         "INSERT INTO temp_file_versions VALUES (1, 'etag-1', 3, 2, 40), (2, 'etag-2', 1, 1, 10), (3, '', 0, 0, 0);"
         "SELECT \"TessarynGeneration\".updateFileVersions();";
}

inline std::string CreateBuildSql() {
  return std::string("SELECT \"TessarynGeneration\".dropBuild();"
                     "SELECT \"TessarynGeneration\".createBuild('") +
         kBuildId + "', ARRAY['custom1', 'custom2'], ARRAY['value 1', 'value 2']);";
}

// The product structure and the temporary instance tables, then the loading; `change`
// runs on the loaded tables just before it.
inline std::string UploadInstancesSql(const std::string& change = "") {
  return "SELECT \"MetadataGeneration\".generation_cleantables();"
         "INSERT INTO \"Metadata\".\"Parts\" (partid, docid, ts) VALUES"
         " (100, 'part-100', 1), (101, 'part-101', 2), (102, 'part-102', 3), (103, 'part-103', 4),"
         " (104, 'part-104', 5), (105, 'part-105', 6);"
         "INSERT INTO \"Metadata\".\"Links\" (linkid, linkname, ts) VALUES"
         " (0, 'link-0', 1), (1, 'link-1', 1), (2, 'link-2', 1), (3, 'link-3', 1), (4, 'link-4', 1),"
         " (5, 'link-5', 1), (6, 'link-6', 1);"
         "INSERT INTO \"Metadata\".\"AnnotationDoc2Part\" VALUES (7, 102);"
         "INSERT INTO \"Metadata\".\"AttachedDocuments\" (attacheddocid, attacheddocname, ts) VALUES"
         " (1, 'attached-1', 1), (2, 'attached-2', 1);"
         "INSERT INTO \"Metadata\".\"PartInstances2AttachedDocuments\" VALUES (2, 1), (1073741826, 2);"
         "CREATE TEMPORARY TABLE \"PartInstancesTmp\" (LIKE \"Metadata\".\"PartInstances\");"
         "CREATE TEMPORARY TABLE \"PartInstancesLeavesTmp\" () INHERITS (\"PartInstancesTmp\");"
         "CREATE TEMPORARY TABLE \"PartInstancesNodesTmp\" () INHERITS (\"PartInstancesTmp\");"
         "INSERT INTO \"PartInstancesNodesTmp\" (instanceid, parentid, partid, subleafmin, subleafmax, depth,"
         " statusbitfield, linkid, geometryinstanceid) VALUES"
         " (1073741825, 0, 100, 1, 5, 0, 0, 0, 0),"
         " (1073741826, 1073741825, 101, 1, 2, 1, 0, 1, 0),"
         " (1073741827, 1073741825, 102, 3, 5, 1, 0, 2, 0),"
         " (1073741830, 1073741825, 103, 0, 0, 1, 8, 5, 0);"
         "INSERT INTO \"PartInstancesLeavesTmp\" (instanceid, parentid, partid, subleafmin, subleafmax, depth,"
         " statusbitfield, linkid, geometryinstanceid) VALUES"
         " (1, 1073741826, 104, 1, 1, 2, 0, 3, 10),"
         " (2, 1073741826, 104, 2, 2, 2, 0, 4, 12),"
         " (3, 1073741827, 104, 3, 3, 2, 0, 3, 11),"
         " (4, 1073741827, 102, 4, 4, 2, 0, 4, 13),"
         " (5, 1073741827, 105, 5, 5, 2, 0, 6, 0);" +
         change + ";SELECT \"MetadataGeneration\".generation_uploadinstances();";
}

// Everything above, in the engine's order.
inline std::string WholeGenerationSql() {
  return SourceModelsSql() + CommitMirrorSql() + RebuildGeometriesSql() + FileVersionsSql() + CreateBuildSql() +
         UploadInstancesSql();
}

}  // namespace generation
}  // namespace zqtest
