// Generation databases: createGenerationDb, the schemas its three scripts make (read
// back through the catalog) and the generation functions on a small product
// structure whose ids and status bits are written out by hand (GenerationFixture.h).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GenerationFixture.h"
#include "PgDeployTest.h"
#include "common/CapturingLog.h"
#include "common/PgSql.h"
#include "common/TestEnv.h"
#include "mavrolet/pgdeploy/ServersSwissKnife.h"
#include "vkpg/vkPostgreQuoting.h"

namespace {

using vkPgDb::QuotedIdentifier;
using vkPgDb::ToQuottedAndEscapedString;
using zqtest::PgDatabaseExists;
using zqtest::PgError;
using zqtest::PgExec;
using zqtest::PgListing;
using zqtest::PgParameters;
using zqtest::PgScalar;
namespace generation = zqtest::generation;

// Columns of a schema's tables in catalog order: table, column, type, not null, default.
std::string ColumnsOf(const std::string& database, const std::string& schema) {
  // Each row comes back as fields joined by "|", rows by line breaks. The LEFT JOIN keeps columns
  // that have no default, and coalesce turns their missing default into an empty last field, so
  // such lines end in "|". attnum > 0 drops the system columns, attisdropped the removed ones, and
  // relkind 'r' leaves out indexes, sequences and views.
  return PgListing(database,
                   "SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,"
                   " coalesce(pg_get_expr(d.adbin, d.adrelid), '')"
                   " FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
                   " JOIN pg_namespace n ON n.oid = c.relnamespace"
                   " LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum"
                   " WHERE n.nspname = " +
                       ToQuottedAndEscapedString(schema) +
                       " AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped ORDER BY c.relname, a.attnum");
}

// Constraints of a schema's tables: table, name, kind, definition.
std::string ConstraintsOf(const std::string& database, const std::string& schema) {
  // The definition is the server's own rendering of the constraint, with its added parentheses and
  // casts, so the expected texts follow that form and not the wording of the scripts. The kind is
  // p for primary key, u for unique, f for foreign key and c for check. Plain indexes are not
  // constraints and do not show up here.
  return PgListing(database,
                   "SELECT c.relname, k.conname, k.contype, pg_get_constraintdef(k.oid)"
                   " FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid"
                   " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = " +
                       ToQuottedAndEscapedString(schema) + " ORDER BY c.relname, k.conname");
}

// Lists the functions of a schema with argument names and types, result type and language.
// Identity arguments leave out default values, so a changed default goes unnoticed here.
// Aggregates are rows of pg_proc as well and appear with the language internal. Rows are sorted by
// name alone, which fixes the order as long as no function is overloaded.
std::string FunctionsOf(const std::string& database, const std::string& schema) {
  return PgListing(
      database,
      "SELECT p.proname, pg_get_function_identity_arguments(p.oid), format_type(p.prorettype, NULL), l.lanname"
      " FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang"
      " WHERE n.nspname = " +
          ToQuottedAndEscapedString(schema) + " ORDER BY p.proname");
}

// Offers two starting points. generationDb gives the bare schemas as the scripts leave them, and
// builtDb adds models, a committed mirror, renumbered geometries and file versions, so that
// createBuild can run next. Tests that need a build or instances run that SQL themselves on top.
class GenerationDbTest : public zqtest::PgDeployTest {
 protected:
  // A generation database of the test's own.
  std::string generationDb(const std::string& prefix) {
    const std::string name = database(prefix);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a string. A failure is recorded, and the calling test runs on with the
    // name.
    EXPECT_TRUE(mKnife.createGenerationDb(PgParameters(name)));
    return name;
  }
  // A generation database through createBuild, before the product structure.
  std::string builtDb(const std::string& prefix) {
    const std::string name = generationDb(prefix);
    // The order follows the data: the mirror updates models that have to exist, and Geometries has
    // a foreign key to SourceModels. All the parts go in one call, so that temporary tables, which
    // live as long as their session, are still there for the functions that read them.
    EXPECT_TRUE(PgExec(name, generation::SourceModelsSql() + generation::CommitMirrorSql() +
                                 generation::RebuildGeometriesSql() + generation::FileVersionsSql()))
        << PgError(name, "SELECT 1");
    return name;
  }
};

TEST_F(GenerationDbTest, TessarynGenerationSchemaAsBuilt) {
  const std::string db = generationDb("gen_schema");
  // Four schemas are asked for and three expected: "Tessaryn" is missing from a new generation
  // database, as it comes with createBuild.
  EXPECT_EQ(PgListing(db,
                      "SELECT nspname FROM pg_namespace WHERE nspname IN"
                      " ('TessarynGeneration', 'Tessaryn', 'Metadata', 'MetadataGeneration') ORDER BY 1"),
            "Metadata\nMetadataGeneration\nTessarynGeneration");
  // The whole listing is compared as one text, so an added, removed, retyped or reordered column
  // fails the test. Two columns accept NULL, the aabb of Geometries and the obb of SourceModels.
  // Both are filled in later and can stay empty for a geometry without a valid box or a model that
  // is not mirrored.
  EXPECT_EQ(ColumnsOf(db, "TessarynGeneration"),
            "GenerationProperties|property_name|text|t|\n"
            "GenerationProperties|property_value|text|t|\n"
            "Geometries|geom_id|integer|t|\n"
            "Geometries|geom_id_renumbered|integer|t|\n"
            "Geometries|source_model_id|integer|t|\n"
            "Geometries|xform|bytea|t|\n"
            "Geometries|aabb|bytea|f|\n"
            "Materials|material_persistent_id|integer|t|"
            "nextval('\"TessarynGeneration\".\"Materials_material_persistent_id_seq\"'::regclass)\n"
            "Materials|material_data|bytea|t|\n"
            "SourceModels|source_model_id|integer|t|\n"
            "SourceModels|source_model_path|text|t|\n"
            "SourceModels|icount|integer|t|0\n"
            "SourceModels|vcount|integer|t|0\n"
            "SourceModels|etag|text|t|''::text\n"
            "SourceModels|mirrored|boolean|t|false\n"
            "SourceModels|mirroring_time|integer|t|'-1'::integer\n"
            "SourceModels|sub_geometries_count|integer|t|0\n"
            "SourceModels|obb|bytea|f|\n"
            "SourceModels|mirrorsettings|json|t|'{}'::json\n"
            "SourceModels|icountrm|integer|t|0\n"
            "SourceModels|vcountrm|integer|t|0\n"
            "SourceModelsMaterials|source_model_id|integer|t|\n"
            "SourceModelsMaterials|material_persistent_id|integer|t|\n"
            "SourceModelsMaterials|material_idx|integer|t|\n"
            "SourceModelsNeeded|source_model_id|integer|t|\n"
            "SourceModelsNeeded|source_model_path|text|t|\n"
            "SourceModelsNeeded|isnew|boolean|t|\n"
            "SourceModelsNeeded|newmirrorsettings|json|t|'{}'::json\n"
            "SourceModelsVersions|source_model_id|integer|t|\n"
            "SourceModelsVersions|previous_etag|text|t|''::text\n"
            "SourceModelsVersions|highdef_version|integer|t|0\n"
            "SourceModelsVersions|lowdef_version|integer|t|0\n"
            "SourceModelsVersions|lowdef_trlcount|integer|t|0\n"
            "SourceModelsVisiblers|source_model_id|integer|t|\n"
            "SourceModelsVisiblers|voxelgroups|bytea[]|t|'{}'::bytea[]\n"
            "SourceModelsVisiblers|voxelcount|bigint|t|0");
  // SourceModelsVersions and SourceModelsVisiblers have no keys yet. Theirs are found after
  // updateFileVersions and commit_mirror have run, as later tests check. The length checks let
  // NULL through, because a CHECK fails on false and not on NULL, so a missing aabb is accepted
  // while one of 23 bytes is not.
  EXPECT_EQ(
      ConstraintsOf(db, "TessarynGeneration"),
      "GenerationProperties|GenerationProperties_pkey|p|PRIMARY KEY (property_name)\n"
      "Geometries|Geometries_aabbcheck|c|CHECK ((length(aabb) = 24))\n"
      "Geometries|Geometries_fkey|f|FOREIGN KEY (source_model_id) REFERENCES "
      "\"TessarynGeneration\".\"SourceModels\"(source_model_id)\n"
      "Geometries|Geometries_idcheck|c|CHECK ((geom_id > 0))\n"
      "Geometries|Geometries_pkey|p|PRIMARY KEY (geom_id)\n"
      "Materials|Materials_material_data_key|u|UNIQUE (material_data)\n"
      "Materials|Materials_pkey|p|PRIMARY KEY (material_persistent_id)\n"
      "SourceModels|SourceModels_idcheck|c|CHECK ((source_model_id > 0))\n"
      "SourceModels|SourceModels_obbcheck|c|CHECK (((length(obb) = 0) OR (length(obb) = 60)))\n"
      "SourceModels|SourceModels_source_model_id_pkey|p|PRIMARY KEY (source_model_id)\n"
      "SourceModelsMaterials|SourceModelsMaterials_material_persistent_id_fkey|f|FOREIGN KEY "
      "(material_persistent_id) REFERENCES \"TessarynGeneration\".\"Materials\"(material_persistent_id)\n"
      "SourceModelsMaterials|SourceModelsMaterials_source_model_id_fkey|f|FOREIGN KEY (source_model_id) "
      "REFERENCES \"TessarynGeneration\".\"SourceModels\"(source_model_id)\n"
      "SourceModelsMaterials|sourcemodelsmaterials_pair_smid_mid_unique|u|UNIQUE (source_model_id, "
      "material_persistent_id)\n"
      "SourceModelsMaterials|sourcemodelsmaterials_pair_smid_midx_unique|u|UNIQUE (source_model_id, material_idx)\n"
      "SourceModelsNeeded|SourceModelsNeeded_idcheck|c|CHECK ((source_model_id > 0))\n"
      "SourceModelsNeeded|SourceModelsNeeded_pkey|p|PRIMARY KEY (source_model_id)");
  // The index is partial: numbers above 0 must be unique, while any number of geometries may share
  // 0, the value of those without a number. A UNIQUE constraint cannot carry a condition, which is
  // why this rule is an index and is looked up apart from the constraints.
  EXPECT_EQ(
      PgListing(db, "SELECT indexdef FROM pg_indexes WHERE indexname = 'Geometries_geom_id_renumbered'"),
      "CREATE UNIQUE INDEX \"Geometries_geom_id_renumbered\" ON \"TessarynGeneration\".\"Geometries\" USING btree "
      "(geom_id_renumbered) WHERE (geom_id_renumbered > 0)");
  // The maximum is 2^63 - 1, the default upper bound of an ascending bigint sequence.
  EXPECT_EQ(PgListing(db,
                      "SELECT start_value, min_value, max_value, increment_by, cache_size FROM pg_sequences"
                      " WHERE schemaname = 'TessarynGeneration' AND sequencename = 'build_id_seq'"),
            "1|1|9223372036854775807|1|1");
  // The names are in lower case because unquoted names are folded by the server. A call written
  // createBuild therefore finds createbuild, while the table names, which keep their capitals,
  // need quotes everywhere.
  EXPECT_EQ(FunctionsOf(db, "TessarynGeneration"),
            "commit_mirror||boolean|plpgsql\n"
            "createbuild|buildid text, custompropertiesname text[], custompropertiesvalue text[]|boolean|plpgsql\n"
            "dropbuild||boolean|plpgsql\n"
            "end_mirror||boolean|plpgsql\n"
            "rebuildgeometriestable||boolean|plpgsql\n"
            "updatefileversions||boolean|plpgsql");
}

// Works in two stages: first the functions and the version row that the scripts leave behind, then
// the tables of "Metadata", which generation_cleantables creates when it is called on a database
// that has none.
TEST_F(GenerationDbTest, MetadataGenerationSchemaAsBuilt) {
  const std::string db = generationDb("gen_meta_schema");
  // plpgsql is filtered out because PostgreSQL installs it in new databases by default. The
  // extensions must sit in public, and a different version of either one changes the text and
  // fails the test.
  EXPECT_EQ(PgListing(db,
                      "SELECT extname, extversion, extnamespace::regnamespace FROM pg_extension"
                      " WHERE extname <> 'plpgsql' ORDER BY 1"),
            "rurudevovu3rurudazavi|1.0|public\nzarizadaruzizaroradirado|1.1|public");
  EXPECT_EQ(FunctionsOf(db, "MetadataGeneration"),
            "computeidrepartition|pcolumn1 text, pcolumn2 text, ptable text, pwhere text, pseparator text|text|plpgsql\n"
            "count_set_bits|integer|integer[]|internal\n"
            "count_set_bits_agg|state integer[], value integer|integer[]|sql\n"
            "generatestatisticfiles||record|plpgsql\n"
            "generatestatistics||text|plpgsql\n"
            "generation_cleantables||boolean|plpgsql\n"
            "generation_uploadinstances||boolean|plpgsql");
  // The tables of "Metadata" wait for generation_cleantables.
  EXPECT_EQ(PgScalar(db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'Metadata'"), "0");
  // The table is built to hold one row: rowid defaults to 1, must be 1 and is the primary key, so
  // a second row breaks either the check or the key.
  EXPECT_EQ(ColumnsOf(db, "MetadataGeneration"),
            "Version|rowid|integer|t|1\nVersion|major|integer|t|\nVersion|minor|integer|t|");
  EXPECT_EQ(ConstraintsOf(db, "MetadataGeneration"),
            "Version|Version_major|c|CHECK ((major > 0))\n"
            "Version|Version_minor|c|CHECK ((minor >= 0))\n"
            "Version|Version_pkey|p|PRIMARY KEY (rowid)\n"
            "Version|Version_rowid|c|CHECK ((rowid = 1))");
  EXPECT_EQ(PgListing(db, "SELECT rowid, major, minor FROM \"MetadataGeneration\".\"Version\""), "1|4|0");
  // Major 4 and minor 0 pass their own checks, so rowid 2 is what gets this row refused. PgError
  // answers "<no error>" when the statement succeeds, and any other text means that it failed.
  EXPECT_NE(PgError(db, "INSERT INTO \"MetadataGeneration\".\"Version\" VALUES (2, 4, 0)"), "<no error>");

  // ASSERT, since all that follows reads tables made by this call.
  ASSERT_TRUE(PgExec(db, "SELECT \"MetadataGeneration\".generation_cleantables()"));
  // PartInstancesLeaves and PartInstancesNodes are not among the tables at this stage. They appear
  // when generation_uploadinstances has run, and generation_cleantables removes them again.
  EXPECT_EQ(ColumnsOf(db, "Metadata"),
            "AnnotationDoc2Part|annotationdocid|integer|t|\n"
            "AnnotationDoc2Part|partid|integer|t|\n"
            "AnnotationViewTypes|typeid|integer|t|\n"
            "AnnotationViewTypes|typename|text|t|\n"
            "AnnotationViews|annotationviewid|integer|t|\n"
            "AnnotationViews|annotationdocid|integer|t|\n"
            "AnnotationViews|viewname|text|t|\n"
            "AnnotationViews|typeid|integer|f|\n"
            "AnnotationViews|annotationcount|integer|t|\n"
            "AnnotationViews|uncompressedsize|integer|t|\n"
            "AnnotationViews|viewdata|bytea|f|\n"
            "AnnotationViews|usedrasters|integer[]|t|\n"
            "AttachedDocuments|attacheddocid|integer|t|\n"
            "AttachedDocuments|attacheddocname|text|t|\n"
            "AttachedDocuments|ts|bigint|f|0\n"
            "Links|linkid|integer|t|\n"
            "Links|linkname|text|t|\n"
            "Links|ts|bigint|f|0\n"
            "PartInstances|instanceid|integer|t|\n"
            "PartInstances|parentid|integer|t|\n"
            "PartInstances|partid|integer|t|\n"
            "PartInstances|subleafmin|integer|t|\n"
            "PartInstances|subleafmax|integer|t|\n"
            "PartInstances|depth|smallint|t|\n"
            "PartInstances|statusbitfield|smallint|t|\n"
            "PartInstances|linkid|integer|t|\n"
            "PartInstances|geometryinstanceid|integer|t|\n"
            "PartInstances2AttachedDocuments|instanceid|integer|t|\n"
            "PartInstances2AttachedDocuments|attacheddocid|integer|t|\n"
            "Parts|partid|integer|t|\n"
            "Parts|docid|text|t|\n"
            "Parts|ts|bigint|f|0\n"
            "PartsChildsXform|partid|integer|t|\n"
            "PartsChildsXform|linkid|integer|t|\n"
            "PartsChildsXform|xform|bytea|t|\n"
            "ProjectDocuments|docid|text|t|\n"
            "ProjectDocuments|ts|bigint|f|0\n"
            "Rasters|rasterid|integer|t|\n"
            "Rasters|rasterdata|bytea|t|\n"
            "Rasters|ext|text|t|");
  // The ts checks are the sole constraints here, one for each of four tables, so sorting by table
  // name gives a fixed order. The quotes inside the regnamespace literal keep the capital M,
  // without which the name would be folded to metadata and not be found.
  EXPECT_EQ(PgListing(db,
                      "SELECT c.relname, pg_get_constraintdef(k.oid) FROM pg_constraint k"
                      " JOIN pg_class c ON c.oid = k.conrelid WHERE c.relnamespace = '\"Metadata\"'::regnamespace"
                      " ORDER BY 1"),
            "AttachedDocuments|CHECK ((ts >= 0))\nLinks|CHECK ((ts >= 0))\nParts|CHECK ((ts >= 0))\n"
            "ProjectDocuments|CHECK ((ts >= 0))");
}

// Covers the two points where creation can stop: before a database is made, where the existing one
// must be left as it was, and between two scripts, where the half-filled new one must be dropped.
// Mixing these up would delete a database that the call did not create.
TEST_F(GenerationDbTest, CreationFailures) {
  // An existing name: nothing runs into the database that is there.
  const std::string existing = database("gen_existing");
  // createPgDb makes a plain database without the generation schemas, and the table kept serves as
  // a marker for whether it survives.
  ASSERT_TRUE(mKnife.createPgDb(PgParameters(existing)));
  ASSERT_TRUE(PgExec(existing, "CREATE TABLE kept(x int)"));
  {
    // The inner scope ends this capture before the second one below begins, so that the messages
    // of the two failures are not mixed.
    zqtest::CapturingLog log;
    EXPECT_FALSE(mKnife.createGenerationDb(PgParameters(existing)));
    EXPECT_TRUE(log.has(vk::vkLogCritical, "createGenerationDb : failed to create the db " + existing));
  }
  // The marker proves that the database was neither dropped nor replaced, and the missing schema
  // below proves that not even the first script ran into it.
  EXPECT_EQ(PgScalar(existing, "SELECT count(*) FROM pg_tables WHERE tablename = 'kept'"), "1");
  EXPECT_EQ(PgScalar(existing, "SELECT count(*) FROM pg_namespace WHERE nspname = 'TessarynGeneration'"), "0");

  // A login that may create databases but not the extensions: the first script runs,
  // the second fails, and the database goes again.
  const std::string login = role(zqtest::UniqueName("gen_login"));
  const std::string password = "pw-" + login;
  // Roles belong to the whole server and not to one database, so the maintenance database postgres
  // will do for creating one. The login goes in as an identifier and the password as a string
  // literal, which need different quoting. CREATEDB without SUPERUSER is what lets the creation
  // start and then fail at the extensions.
  ASSERT_TRUE(PgExec("postgres", "CREATE ROLE " + QuotedIdentifier(login) + " LOGIN CREATEDB PASSWORD " +
                                     ToQuottedAndEscapedString(password)));
  // The database is only named here, not created. Creating it is the job of the call under test,
  // this time under the restricted login.
  vkPgDb::vkPostgreConnectionParameters asLogin = PgParameters(database("gen_noext"));
  asLogin.setLogin(login);
  asLogin.setPassword(password);
  zqtest::CapturingLog log;
  EXPECT_FALSE(mKnife.createGenerationDb(asLogin));
  const std::vector<std::string> critical = log.texts(vk::vkLogCritical);
  // Exactly two messages: the server's error and then the script that failed. A third would mean
  // that a later script was still tried or that dropping the database failed as well. ASSERT
  // guards the two index accesses below.
  ASSERT_EQ(critical.size(), 2u);
  // rfind with position 0 can match at the very start and nowhere else, which makes it a test for
  // a prefix.
  EXPECT_EQ(critical[0].rfind("Sql error : ", 0), 0u) << critical[0];
  EXPECT_NE(critical[0].find("permission denied to create extension"), std::string::npos) << critical[0];
  EXPECT_EQ(critical[1], "Failed to execute content of file :/server/pg_generation_init.sql");
  // The first script had succeeded by then, so without the cleanup a database with half its
  // schemas would stay behind and block the next attempt under the same name.
  EXPECT_FALSE(PgDatabaseExists(asLogin.getDatabaseName()));
}

// Commits two mirrors in a row. The first fills empty tables, the second has to replace the rows
// of one model and leave those of the other alone.
TEST_F(GenerationDbTest, MirroringCommitsMergesAndEnds) {
  const std::string db = generationDb("gen_mirror");
  // The text after << is evaluated on failure alone. It then sends the same statements again
  // through PgError to obtain the server's message.
  ASSERT_TRUE(PgExec(db, generation::SourceModelsSql() + generation::CommitMirrorSql()))
      << PgError(db, generation::SourceModelsSql() + generation::CommitMirrorSql());
  // Model 3 was not mirrored and still shows the column defaults: counts of 0, mirroring time -1,
  // empty settings and no obb. Models 1 and 2 carry the mirrored values, with an obb of 60 bytes,
  // the length that the check on the table demands.
  EXPECT_EQ(PgListing(db,
                      "SELECT source_model_id, etag, mirrored, icount, vcount, mirroring_time, sub_geometries_count,"
                      " length(obb), mirrorsettings, icountrm, vcountrm"
                      " FROM \"TessarynGeneration\".\"SourceModels\" ORDER BY 1"),
            "1|etag-1|t|300|100|12|2|60|{}|0|0\n"
            "2|etag-2|t|90|30|5|1|60|{\"lod\":1}|6|2\n"
            "3|etag-3|f|0|0|-1|0|<NULL>|{}|0|0");
  // Every material of the mirror is kept; only mirrored models get their rows.
  EXPECT_EQ(PgListing(db,
                      "SELECT s.source_model_id, encode(m.material_data, 'hex'), s.material_idx"
                      " FROM \"TessarynGeneration\".\"SourceModelsMaterials\" s"
                      " JOIN \"TessarynGeneration\".\"Materials\" m USING (material_persistent_id) ORDER BY 1, 3"),
            "1|aa|0\n1|bb|1\n2|bb|0");
  // bb is used by models 1 and 2 but stored once, as material_data is unique. cc is stored
  // although no row of SourceModelsMaterials above refers to it. Sorting inside string_agg keeps
  // the result independent of the order of insertion.
  EXPECT_EQ(PgListing(db,
                      "SELECT string_agg(encode(material_data, 'hex'), ',' ORDER BY material_data)"
                      " FROM \"TessarynGeneration\".\"Materials\""),
            "aa,bb,cc");
  // end_mirror took the visibler of the model that is not mirrored.
  EXPECT_EQ(
      PgListing(
          db, "SELECT source_model_id, voxelgroups, voxelcount FROM \"TessarynGeneration\".\"SourceModelsVisiblers\""),
      "1|{\"\\\\x01\"}|5");

  // A second mirror of model 2: its materials are replaced, visiblers merged with the
  // new row winning, the rebuilt table gets its keys, nothing of the temporaries stays.
  ASSERT_TRUE(PgExec(db,
                     "CREATE TEMPORARY TABLE temp_src_model_info_update (id int4, tetag text, mir boolean, ic int4,"
                     " vc int4, mt int4, sgc int4, box bytea, icrm int4, vcrm int4);"
                     "INSERT INTO temp_src_model_info_update VALUES (2, 'etag-2b', true, 93, 31, 6, 1,"
                     " decode(repeat('03', 60), 'hex'), 0, 0);"
                     "CREATE TEMPORARY TABLE temp_new_mirror_settings (source_model_id int4, newmirrorsettings json);"
                     "CREATE TEMPORARY TABLE temp_sub_mat (source_model_id int4, material_data bytea, mat_idx int4);"
                     "INSERT INTO temp_sub_mat VALUES (2, '\\xdd', 0), (2, '\\xaa', 1);"
                     "CREATE TEMPORARY TABLE temp_file_visiblers (source_model_id int4, voxelgroups bytea[],"
                     " voxelcount int8);"
                     "INSERT INTO temp_file_visiblers VALUES (2, '{}', 7), (1, '{}', 9);"
                     "SELECT \"TessarynGeneration\".commit_mirror();"));
  // Model 2 had bb and now has dd and aa, with aa pointing to the material that model 1 already
  // uses. The rows are sorted by material_idx, so dd at index 0 comes before aa at index 1. Model
  // 1 was not part of this mirror's materials and keeps both of its rows.
  EXPECT_EQ(PgListing(db,
                      "SELECT s.source_model_id, encode(m.material_data, 'hex'), s.material_idx"
                      " FROM \"TessarynGeneration\".\"SourceModelsMaterials\" s"
                      " JOIN \"TessarynGeneration\".\"Materials\" m USING (material_persistent_id) ORDER BY 1, 3"),
            "1|aa|0\n1|bb|1\n2|dd|0\n2|aa|1");
  // temp_new_mirror_settings was empty this time, so the earlier settings stay, while etag and
  // icount take the new values.
  EXPECT_EQ(PgListing(db,
                      "SELECT etag, icount, mirrorsettings FROM \"TessarynGeneration\".\"SourceModels\""
                      " WHERE source_model_id = 2"),
            "etag-2b|93|{\"lod\":1}");
  // Model 1 goes from 5 to 9 through its visibler row alone, without being in the update of the
  // models. Model 2 had no row and gets one with 7.
  EXPECT_EQ(PgListing(db,
                      "SELECT source_model_id, voxelcount FROM \"TessarynGeneration\".\"SourceModelsVisiblers\""
                      " ORDER BY 1"),
            "1|9\n2|7");
  // Rebuilding a table loses its constraints unless they are made again. The names are checked
  // too, so that they stay the same from one rebuild to the next.
  EXPECT_EQ(PgListing(db,
                      "SELECT conname, contype FROM pg_constraint"
                      " WHERE conrelid = '\"TessarynGeneration\".\"SourceModelsVisiblers\"'::regclass ORDER BY 1"),
            "SourceModelsVisiblers_fkey|f\nSourceModelsVisiblers_pkey|p");
}

// builtDb has already run the rebuild and the first merge, so the test starts by reading their
// results. The numbers given to geometries are compared as a set or by sign, because which
// geometry gets which number is left open.
TEST_F(GenerationDbTest, GeometriesAreRenumberedAndVersionsMerged) {
  const std::string db = builtDb("gen_geometries");
  // 10, 11 and 12 had a box row: numbered 1..3 in any order; 12's box is not valid.
  EXPECT_EQ(PgListing(db,
                      "SELECT string_agg(geom_id_renumbered::text, ',' ORDER BY geom_id_renumbered)"
                      " FROM \"TessarynGeneration\".\"Geometries\" WHERE geom_id IN (10, 11, 12)"),
            "1,2,3");
  // Having a box row and having a valid box are two different things. Geometry 12 had a row and so
  // is numbered, but its aabb is stored as NULL. Geometry 13 had no row, so it gets neither a
  // number nor a box, yet it stays in the table.
  EXPECT_EQ(PgListing(db,
                      "SELECT geom_id, geom_id_renumbered > 0, source_model_id, encode(xform, 'hex'), aabb IS NULL"
                      " FROM \"TessarynGeneration\".\"Geometries\" ORDER BY 1"),
            "10|t|1|10|f\n11|t|1|11|f\n12|t|2|12|t\n13|f|3|13|t");
  // 0 lies outside the partial unique index, so more geometries without a number could be added
  // without a clash.
  EXPECT_EQ(PgScalar(db, "SELECT geom_id_renumbered FROM \"TessarynGeneration\".\"Geometries\" WHERE geom_id = 13"),
            "0");
  // The working table of the rebuild must be gone, or its name would still be taken at the next
  // one.
  EXPECT_EQ(PgScalar(db, "SELECT count(*) FROM pg_tables WHERE tablename = 'GeometriesTmp'"), "0");

  // Model 3 shows the defaults of the table, an empty etag and three zeros. SELECT * also pins the
  // order of the columns after the rebuild.
  EXPECT_EQ(PgListing(db, "SELECT * FROM \"TessarynGeneration\".\"SourceModelsVersions\" ORDER BY 1"),
            "1|etag-1|3|2|40\n2|etag-2|1|1|10\n3||0|0|0");
  // A second merge: new values win column by column where present.
  ASSERT_TRUE(PgExec(db,
                     "CREATE TEMPORARY TABLE temp_file_versions (source_model_id int4, previous_etag text,"
                     " highdef_version int4, lowdef_version int4, lowdef_trlcount int4);"
                     "INSERT INTO temp_file_versions VALUES (2, NULL, 5, NULL, 12);"
                     "SELECT \"TessarynGeneration\".updateFileVersions();"));
  // The merge of (2, NULL, 5, NULL, 12) into (2, etag-2, 1, 1, 10) gives (2, etag-2, 5, 1, 12):
  // each NULL keeps the old value. Models 1 and 3 were not in the new rows and are unchanged.
  EXPECT_EQ(PgListing(db, "SELECT * FROM \"TessarynGeneration\".\"SourceModelsVersions\" ORDER BY 1"),
            "1|etag-1|3|2|40\n2|etag-2|5|1|12\n3||0|0|0");
  // The table started without keys in a new generation database. After two merges it has exactly
  // one of each, under the same names.
  EXPECT_EQ(PgListing(db,
                      "SELECT conname, contype FROM pg_constraint"
                      " WHERE conrelid = '\"TessarynGeneration\".\"SourceModelsVersions\"'::regclass ORDER BY 1"),
            "SourceModelsVersions_fkey|f\nSourceModelsVersions_pkey|p");
}

// Follows one build through its tables: properties, models, materials and geometries, then the
// columns and constraints. Build ids are compared as sorted lists, and the rest is matched by
// generation ids or content, because the order in which build ids are handed out is not fixed.
TEST_F(GenerationDbTest, CreateBuildLaysOutTheBuild) {
  const std::string db = builtDb("gen_build");
  ASSERT_TRUE(PgExec(db, generation::CreateBuildSql())) << PgError(db, generation::CreateBuildSql());

  // generationdate differs with each run and is checked separately below. buildid comes from the
  // argument and the custom properties from the two arrays, whereas limitaabb and projectid are
  // taken from the generation and are there without being passed.
  EXPECT_EQ(PgListing(db,
                      "SELECT property_name, property_value FROM \"Tessaryn\".\"BuildProperties\""
                      " WHERE property_name <> 'generationdate' ORDER BY 1"),
            std::string("buildid|") + generation::kBuildId +
                "\ncustom1|value 1\ncustom2|value 2\nlimitaabb|[0, 10, 0, 10, 0, 10]\nprojectid|project-1");
  // SIMILAR TO has to match the whole value, and the plus sign is escaped because it is a repeat
  // operator there. The zone must be written as +00:00. Five minutes either way leave room for a
  // slow run, while a local time stored as UTC would be off by more in nearly all zones.
  EXPECT_EQ(PgScalar(db,
                     "SELECT property_value SIMILAR TO"
                     " '[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\+00:00'"
                     " AND abs(extract(epoch FROM now() - (property_value::timestamptz))) < 300"
                     " FROM \"Tessaryn\".\"BuildProperties\" WHERE property_name = 'generationdate'"),
            "t");

  // Models 1 and 2 are mirrored with indices, an obb, a version and a matching path.
  EXPECT_EQ(PgListing(db,
                      "SELECT string_agg(source_model_build_id::text, ',' ORDER BY source_model_build_id)"
                      " FROM \"Tessaryn\".\"SourceModels\""),
            "1,2");
  // Each row is put together from two tables: the counts from SourceModels and the three version
  // values from SourceModelsVersions. Model 3, which is not mirrored, is missing.
  EXPECT_EQ(PgListing(db,
                      "SELECT source_model_id, icount, vcount, highdef_version, lowdef_version, lowdef_trlcount"
                      " FROM \"Tessaryn\".\"SourceModels\" ORDER BY 1"),
            "1|300|100|3|2|40\n2|90|30|1|1|10");
  // Materials of the build only (not \xcc), their ids in each model's index order.
  EXPECT_EQ(PgListing(db,
                      "SELECT s.source_model_id,"
                      " (SELECT string_agg(encode(m.material_data, 'hex'), ',' ORDER BY o)"
                      "    FROM unnest(sm.materials) WITH ORDINALITY u(id, o)"
                      "    JOIN \"Tessaryn\".\"Materials\" m ON m.material_build_id = u.id)"
                      " FROM \"Tessaryn\".\"SourceModelsMaterials\" sm"
                      " JOIN \"Tessaryn\".\"SourceModels\" s USING (source_model_build_id) ORDER BY 1"),
            "1|aa,bb\n2|bb");
  // Materials get new ids for the build, 1 and 2 without a gap, whatever their persistent ids are.
  // Leaving out the unused material must not leave a hole in the numbering.
  EXPECT_EQ(
      PgListing(
          db,
          "SELECT string_agg(material_build_id::text, ',' ORDER BY material_build_id) FROM \"Tessaryn\".\"Materials\""),
      "1,2");
  // The geom_id of a build is the renumbered id and not the original one. IS NOT DISTINCT FROM
  // treats two NULLs as equal, which geometry 12 needs because it has no box: a plain = would give
  // NULL for it. Rows are sorted by xform since the numbers may fall in any order. Geometry 13,
  // with number 0, is not in the build.
  EXPECT_EQ(PgListing(db,
                      "SELECT g.geom_id = t.geom_id_renumbered, g.source_model_id, encode(g.xform, 'hex'),"
                      " g.aabb IS NOT DISTINCT FROM t.aabb FROM \"Tessaryn\".\"Geometries\" g"
                      " JOIN \"TessarynGeneration\".\"Geometries\" t ON t.geom_id_renumbered = g.geom_id ORDER BY 3"),
            "t|1|10|t\nt|1|11|t\nt|2|12|t");
  // Nothing here has a default, unlike in the generation tables, so createBuild must supply each
  // value. The aabb of Geometries is the one column that may be NULL.
  EXPECT_EQ(ColumnsOf(db, "Tessaryn"),
            "BuildProperties|property_name|text|t|\n"
            "BuildProperties|property_value|text|t|\n"
            "Geometries|geom_id|integer|t|\n"
            "Geometries|source_model_id|integer|t|\n"
            "Geometries|xform|bytea|t|\n"
            "Geometries|aabb|bytea|f|\n"
            "Materials|material_build_id|integer|t|\n"
            "Materials|material_data|bytea|t|\n"
            "SourceModels|source_model_build_id|integer|t|\n"
            "SourceModels|source_model_id|integer|t|\n"
            "SourceModels|icount|integer|t|\n"
            "SourceModels|vcount|integer|t|\n"
            "SourceModels|highdef_version|integer|t|\n"
            "SourceModels|lowdef_version|integer|t|\n"
            "SourceModels|lowdef_trlcount|integer|t|\n"
            "SourceModelsMaterials|source_model_build_id|integer|t|\n"
            "SourceModelsMaterials|materials|integer[]|t|");
  // A model has one row in SourceModelsMaterials with its material ids in an array. PostgreSQL has
  // no foreign keys on array elements, so the constraints tie the row to its model but not the ids
  // to Materials. createBuild itself has to get those right.
  EXPECT_EQ(ConstraintsOf(db, "Tessaryn"),
            "BuildProperties|BuildProperties_namelength|c|CHECK ((length(property_name) > 0))\n"
            "BuildProperties|BuildProperties_pkey|p|PRIMARY KEY (property_name)\n"
            "Geometries|Geometries_aabbcheck|c|CHECK ((length(aabb) = 24))\n"
            "Geometries|Geometries_fkey|f|FOREIGN KEY (source_model_id) REFERENCES "
            "\"Tessaryn\".\"SourceModels\"(source_model_id)\n"
            "Geometries|Geometries_pkey|p|PRIMARY KEY (geom_id)\n"
            "Materials|Materials_data_unique|u|UNIQUE (material_data)\n"
            "Materials|Materials_pkey|p|PRIMARY KEY (material_build_id)\n"
            "SourceModels|SourceModelsBuildIds_pkey|p|PRIMARY KEY (source_model_build_id)\n"
            "SourceModels|SourceModelsBuildIds_unique|u|UNIQUE (source_model_id)\n"
            "SourceModelsMaterials|SourceModelsMaterials_fkey|f|FOREIGN KEY (source_model_build_id) REFERENCES "
            "\"Tessaryn\".\"SourceModels\"(source_model_build_id)\n"
            "SourceModelsMaterials|SourceModelsMaterials_pkey|p|PRIMARY KEY (source_model_build_id)");

  // Made again from scratch after dropBuild, with no custom properties.
  ASSERT_TRUE(PgExec(db, std::string("SELECT \"TessarynGeneration\".dropBuild();"
                                     "SELECT \"TessarynGeneration\".createBuild('") +
                             generation::kBuildId + "', '{}', '{}')"));
  // custom1 and custom2 are gone, so the second build took nothing over from the first.
  EXPECT_EQ(
      PgListing(db,
                "SELECT string_agg(property_name, ',' ORDER BY property_name) FROM \"Tessaryn\".\"BuildProperties\""),
      "buildid,generationdate,limitaabb,projectid");
}

// Calls createBuild with bad input, one problem at a time, and looks for the matching error. All
// cases share one database, which works as long as a refused call leaves the generation data
// unchanged.
TEST_F(GenerationDbTest, CreateBuildRefusals) {
  const std::string db = builtDb("gen_build_refusals");
  struct Refusal {
    // May hold several statements: some cases first change the generation data and then call
    // createBuild.
    const char* call;
    // Part of the expected message, as the server puts its own words around it.
    const char* error;
  };
  // A build id is a lower case UUID in braces with nothing after it: the first three cases break
  // the case, the braces and the end. NULL is a case of its own because matching NULL against a
  // pattern gives NULL and not false. Two names with one value break the array lengths, and
  // projectid collides with the property taken from the generation. 16777216 is 2^24, one more
  // than the largest number allowed.
  const Refusal refusals[] = {
      {"SELECT \"TessarynGeneration\".createBuild('{01234567-89AB-cdef-0123-456789abcdef}', '{}', '{}')",
       "Invalid build id"},
      {"SELECT \"TessarynGeneration\".createBuild('01234567-89ab-cdef-0123-456789abcdef', '{}', '{}')",
       "Invalid build id"},
      {"SELECT \"TessarynGeneration\".createBuild('{01234567-89ab-cdef-0123-456789abcdef}x', '{}', '{}')",
       "Invalid build id"},
      {"SELECT \"TessarynGeneration\".createBuild(NULL, '{}', '{}')", "Invalid build id"},
      {"SELECT \"TessarynGeneration\".createBuild('{01234567-89ab-cdef-0123-456789abcdef}', '{a,b}', '{1}')",
       "input properties array should have the same length"},
      {"SELECT \"TessarynGeneration\".createBuild('{01234567-89ab-cdef-0123-456789abcdef}', '{projectid}', '{x}')",
       "duplicate key value violates unique constraint \"BuildProperties_pkey\""},
      {"UPDATE \"TessarynGeneration\".\"Geometries\" SET geom_id_renumbered = 0;"
       "SELECT \"TessarynGeneration\".createBuild('{01234567-89ab-cdef-0123-456789abcdef}', '{}', '{}')",
       "Geometries table is empty"},
      {"UPDATE \"TessarynGeneration\".\"Geometries\" SET geom_id_renumbered = 16777216"
       " WHERE geom_id_renumbered = (SELECT max(geom_id_renumbered) FROM \"TessarynGeneration\".\"Geometries\");"
       "SELECT \"TessarynGeneration\".createBuild('{01234567-89ab-cdef-0123-456789abcdef}', '{}', '{}')",
       "Geometries table contains too many entries more than (2^24-1)"},
  };
  for (const Refusal& refusal : refusals) {
    // dropBuild comes first so that an existing build cannot be the cause of the error, and it
    // accepts that there is none. The changes of a case have to vanish with its failure: if the
    // zeros of the empty table case stayed, the next case would find 0 as the maximum and give all
    // geometries the same number.
    const std::string error = PgError(db, std::string("SELECT \"TessarynGeneration\".dropBuild();") + refusal.call);
    // The failed call and the full message are printed because the loop runs on and the failing
    // case could not be told otherwise.
    EXPECT_NE(error.find(refusal.error), std::string::npos) << refusal.call << " gave " << error;
  }
  // The largest id that fits is taken.
  EXPECT_TRUE(PgExec(db, std::string("UPDATE \"TessarynGeneration\".\"Geometries\" SET geom_id_renumbered = 16777215"
                                     " WHERE geom_id = 10;"
                                     "SELECT \"TessarynGeneration\".dropBuild();"
                                     "SELECT \"TessarynGeneration\".createBuild('") +
                             generation::kBuildId + "', '{}', '{}')"));
}

// The fixture's structure after loading, every id and bit written out by hand.
TEST_F(GenerationDbTest, UploadInstancesNumbersAndPropagates) {
  const std::string db = builtDb("gen_upload");
  // The build and the instances go in as one text, so the first error in either one stops the load
  // and is the one reported.
  const std::string load = generation::CreateBuildSql() + generation::UploadInstancesSql();
  ASSERT_TRUE(PgExec(db, load)) << PgError(db, load);

  // Geometry ids as renumbered: g(10) and so on.
  const std::string g = "(SELECT geom_id_renumbered FROM \"TessarynGeneration\".\"Geometries\" WHERE geom_id = ";
  // The CASE swaps the renumbered ids for the names g10, g11 and g12, so that the expected text
  // does not depend on how numbers were handed out. The helper string ends inside an open
  // parenthesis, which each use closes after the id. hdtrlcount comes out as a third of the
  // model's icount: 300 gives 100 for geometries 10 and 11, 90 gives 30 for geometry 12.
  EXPECT_EQ(PgListing(db,
                      "SELECT instanceid, parentid, partid, subleafmin, subleafmax, depth, statusbitfield, linkid,"
                      " CASE geometryinstanceid WHEN 0 THEN '0' WHEN " +
                          g + "10) THEN 'g10' WHEN " + g + "11) THEN 'g11' WHEN " + g +
                          "12) THEN 'g12' ELSE geometryinstanceid::text END, hdtrlcount"
                          " FROM \"Metadata\".\"PartInstancesLeaves\" ORDER BY 1"),
            //   bits: L1 displayable; L2 displayable, no box (64), partial (128);
            //   L3 displayable, outside the limit box; L4 not produced (2), annotated part (256);
            //   L5 no geometry: nothing.
            "1|7|104|1|1|2|1|3|g10|100\n"
            "2|7|104|2|2|2|193|4|g12|30\n"
            "3|8|104|3|3|2|65|3|g11|100\n"
            "4|8|102|4|4|2|258|4|0|0\n"
            "5|8|105|5|5|2|0|6|0|0");
  // Node ids are moved to follow the leaves. The engine counts nodes from 2^30, so with 5 leaves
  // 2^30 + 1 becomes 6 and 2^30 + 6 becomes 11. Gaps stay, hence no 9 or 10. subleafmin and
  // subleafmax span the leaves below a node: 1 to 5 for the root, 3 to 5 for node 8, and 0 to 0
  // for node 11, which has none.
  EXPECT_EQ(PgListing(db,
                      "SELECT instanceid, parentid, partid, subleafmin, subleafmax, depth, statusbitfield, linkid,"
                      " geometryinstanceid FROM \"Metadata\".\"PartInstancesNodes\" ORDER BY 1"),
            //   N2 = 1 | 64 | 4 (from L2's 128, which itself stays below);
            //   N3 = 256 (annotated) | 1 | 64 | 4 (from L4's 2); N4 keeps the engine's 8;
            //   N1 = 1 | 64 | 4 | 32 (from N4's 8), and not N3's 256.
            "6|0|100|1|5|0|101|0|0\n"
            "7|6|101|1|2|1|69|1|0\n"
            "8|6|102|3|5|1|325|2|0\n"
            "11|6|103|0|0|1|8|5|0");
  // ONLY leaves out the inheriting tables, so this counts the rows in the parent itself. It must
  // have none, or they would be outside the id ranges of the two child tables.
  EXPECT_EQ(PgScalar(db, "SELECT count(*) FROM ONLY \"Metadata\".\"PartInstances\""), "0");
  // Through the parent all 5 leaves and 4 nodes are visible.
  EXPECT_EQ(PgScalar(db, "SELECT count(*) FROM \"Metadata\".\"PartInstances\""), "9");
  // The links carry the final ids: document 1 hangs on leaf 2, and document 2 on node 7, which was
  // 2^30 + 2 for the engine.
  EXPECT_EQ(
      PgListing(db,
                "SELECT instanceid, attacheddocid FROM \"Metadata\".\"PartInstances2AttachedDocuments\" ORDER BY 1"),
      "2|1\n7|2");

  // The bounds are written into the checks from the loaded data: 5 leaves give 1 to 5, the highest
  // node gives 6 to 11, and 3 is the highest geometry number. A parent is 0 for a root or else
  // lies in the range of the nodes. Both child tables repeat the parent check of PartInstances
  // under the same name. A link may occur once below a parent.
  EXPECT_EQ(
      PgListing(db,
                "SELECT c.relname, k.conname, k.contype, pg_get_constraintdef(k.oid) FROM pg_constraint k"
                " JOIN pg_class c ON c.oid = k.conrelid WHERE c.relname LIKE 'PartInstances%'"
                " AND c.relnamespace = '\"Metadata\"'::regnamespace ORDER BY 1, 2"),
      "PartInstances|PartInstances_parentid_check|c|CHECK (((parentid = 0) OR ((parentid >= 6) AND (parentid <= "
      "11))))\n"
      "PartInstancesLeaves|PartInstancesLeaves_geominstanceid_check|c|CHECK ((geometryinstanceid <= 3))\n"
      "PartInstancesLeaves|PartInstancesLeaves_instanceid_check|c|CHECK (((instanceid >= 1) AND (instanceid <= 5)))\n"
      "PartInstancesLeaves|PartInstancesLeaves_instanceid_pkey|p|PRIMARY KEY (instanceid)\n"
      "PartInstancesLeaves|PartInstancesLeaves_instanceid_unique|u|UNIQUE (instanceid)\n"
      "PartInstancesLeaves|PartInstancesLeaves_parentid_linkid_check|u|UNIQUE (parentid, linkid)\n"
      "PartInstancesLeaves|PartInstances_parentid_check|c|CHECK (((parentid = 0) OR ((parentid >= 6) AND (parentid <= "
      "11))))\n"
      "PartInstancesNodes|PartInstancesNodes_geominstanceid_check|c|CHECK ((geometryinstanceid = 0))\n"
      "PartInstancesNodes|PartInstancesNodes_instanceid_check|c|CHECK (((instanceid >= 6) AND (instanceid <= 11)))\n"
      "PartInstancesNodes|PartInstancesNodes_instanceid_pkey|p|PRIMARY KEY (instanceid)\n"
      "PartInstancesNodes|PartInstancesNodes_instanceid_unique|u|UNIQUE (instanceid)\n"
      "PartInstancesNodes|PartInstancesNodes_parentid_linkid_check|u|UNIQUE (parentid, linkid)\n"
      "PartInstancesNodes|PartInstances_parentid_check|c|CHECK (((parentid = 0) OR ((parentid >= 6) AND (parentid <= "
      "11))))");
  // The id ranges keep a leaf id out of the nodes table and let the planner skip it.
  EXPECT_NE(PgError(db, "INSERT INTO \"Metadata\".\"PartInstancesNodes\" VALUES (5, 0, 1, 0, 0, 0, 0, 99, 0)"),
            "<no error>");
  EXPECT_EQ(PgScalar(db, "EXPLAIN SELECT * FROM \"Metadata\".\"PartInstances\" WHERE instanceid = 3")
                .find("PartInstancesNodes"),
            std::string::npos);

  // generation_cleantables on the loaded structure: all empty, leaves and nodes gone.
  ASSERT_TRUE(PgExec(db, "SELECT \"MetadataGeneration\".generation_cleantables()"));
  // The list equals the set of tables that generation_cleantables makes in a database without any.
  EXPECT_EQ(
      PgListing(db,
                "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'Metadata'"),
      "AnnotationDoc2Part,AnnotationViewTypes,AnnotationViews,AttachedDocuments,Links,PartInstances,"
      "PartInstances2AttachedDocuments,Parts,PartsChildsXform,ProjectDocuments,Rasters");
  // Counts cannot be negative, so a sum of 0 means that each of the five tables is empty.
  EXPECT_EQ(
      PgScalar(db,
               "SELECT (SELECT count(*) FROM \"Metadata\".\"Parts\") + (SELECT count(*) FROM \"Metadata\".\"Links\")"
               " + (SELECT count(*) FROM \"Metadata\".\"AttachedDocuments\")"
               " + (SELECT count(*) FROM \"Metadata\".\"PartInstances2AttachedDocuments\")"
               " + (SELECT count(*) FROM \"Metadata\".\"AnnotationDoc2Part\")"),
      "0");
}

// Without a usable limit box no leaf with a geometry counts as inside it.
TEST_F(GenerationDbTest, OutOfLimitBitWithoutAUsableLimitBox) {
  // One database serves all cases, since each one changes the limit property and loads a build
  // that must not reach the next.
  const std::string db = builtDb("gen_limit");
  struct Limit {
    const char* property;  // NULL: no "limitaabb" at all
    // The statusbitfield of the five leaves in order. Bit 64 is the one that changes between
    // cases, and only for L1 and L3, whose geometries 10 and 11 have boxes. L2 has it in every
    // case because geometry 12 has no box, and L4 and L5 have no geometry to test.
    const char* bits;      // L1..L5
  };
  // The numbers are read in pairs of lower and upper bound. With 0.5 as the first upper bound
  // geometry 10 no longer fits, so L1 goes from 1 to 65. The last four cases have no property, no
  // list, five numbers instead of six, and a first pair that runs backwards. All of them give the
  // same bits as a box that nothing fits into.
  const Limit limits[] = {
      {"[0,10,0,10,0,10]", "1,193,65,258,0"},
      {"[0,20,0,20,0,20]", "1,193,1,258,0"},  // geometry 11 fits now; 12 still has no box
      {"[0,0.5,0,10,0,10]", "65,193,65,258,0"},
      {nullptr, "65,193,65,258,0"},
      {"not a list", "65,193,65,258,0"},
      {"[0,10,0,10,0]", "65,193,65,258,0"},
      {"[10,0,0,10,0,10]", "65,193,65,258,0"},
  };
  for (const Limit& limit : limits) {
    // The property has to change before createBuild and the upload run. A null entry deletes the
    // row, which is a different case from a row with an unreadable value.
    const std::string property =
        limit.property
            ? "UPDATE \"TessarynGeneration\".\"GenerationProperties\" SET property_value = " +
                  ToQuottedAndEscapedString(limit.property) + " WHERE property_name = 'limitaabb';"
            : "DELETE FROM \"TessarynGeneration\".\"GenerationProperties\" WHERE property_name = 'limitaabb';";
    // The SELECT stands at the end of the load itself, as the uncommitted rows can be seen from no
    // other session.
    const std::string load = property + generation::CreateBuildSql() + generation::UploadInstancesSql() +
                             "SELECT string_agg(statusbitfield::text, ',' ORDER BY instanceid)"
                             " FROM \"Metadata\".\"PartInstancesLeaves\"";
    // Each case in a transaction its session leaves open, so that it is rolled back
    // and every case starts from the same generation.
    EXPECT_EQ(PgListing(db, "BEGIN;" + load), limit.bits) << (limit.property ? limit.property : "no limitaabb");
  }
}

// Damages the loaded temporary tables in one way per case and expects the upload to fail for that
// reason. Some errors come from the function's own check of the id ranges, others from
// constraints.
TEST_F(GenerationDbTest, UploadInstancesRefusesInvalidIds) {
  const std::string db = builtDb("gen_upload_refusals");
  // The build is made once and stays. Each case then loads its temporary tables anew, so the
  // damage done by one case does not carry over.
  ASSERT_TRUE(PgExec(db, generation::CreateBuildSql()));
  struct Refusal {
    const char* change;  // applied to the loaded temporary tables before the call
    const char* error;
  };
  // Leaf ids must start at 1: adding 1 gives a range of 2 to 6, which the message shows. Without
  // nodes their range is NULL to NULL, and the parents are set to 0 so that no leaf points to a
  // deleted node. 1073741824 is 2^30 and is valid for neither kind: leaves lie below it, nodes
  // above. Nodes must not have a geometry, and 7 is not a node id in the engine's numbering. Leaf
  // 1 already has link 3 under the parent it shares with leaf 2.
  const Refusal refusals[] = {
      {"UPDATE \"PartInstancesLeavesTmp\" SET instanceid = instanceid + 1", "Instance ids seems to be invalid 2,6,"},
      {"DELETE FROM \"PartInstancesNodesTmp\"; UPDATE \"PartInstancesLeavesTmp\" SET parentid = 0",
       "Instance ids seems to be invalid 1,5,<NULL>,<NULL>"},
      {"UPDATE \"PartInstancesNodesTmp\" SET instanceid = 1073741824 WHERE instanceid = 1073741830",
       "PartInstancesNodesTmp_instanceid_range"},
      {"UPDATE \"PartInstancesLeavesTmp\" SET instanceid = 1073741824 WHERE instanceid = 5",
       "PartInstancesLeavesTmp_instanceid_range"},
      {"UPDATE \"PartInstancesNodesTmp\" SET geometryinstanceid = 10 WHERE instanceid = 1073741830",
       "PartInstancesNodesTmp_geometryinstanceid_zero"},
      {"UPDATE \"PartInstancesLeavesTmp\" SET parentid = 7 WHERE instanceid = 5", "PartInstancesTmp_parentid_range"},
      {"UPDATE \"PartInstancesLeavesTmp\" SET linkid = 3 WHERE instanceid = 2",
       "PartInstancesLeaves_parentid_linkid_check"},
  };
  for (const Refusal& refusal : refusals) {
    // The change is handed to UploadInstancesSql, which places it after the temporary tables are
    // filled and before the function is called.
    const std::string error = PgError(db, generation::UploadInstancesSql(refusal.change));
    EXPECT_NE(error.find(refusal.error), std::string::npos) << refusal.change << " gave " << error;
  }
}

// A declared geometry the generation has no row for was not produced either: the leaf
// loses the id, which would name another geometry of the build, and gets bit 2.
TEST_F(GenerationDbTest, UnknownGeometryCountsAsNotProduced) {
  const std::string db = builtDb("gen_unknown_geometry");
  // The temporary tables name geometries by their original ids, 10 to 13, so 1 is unknown there.
  // Within the build, however, 1 is a valid number and belongs to another geometry.
  const std::string load = generation::CreateBuildSql() +
                           generation::UploadInstancesSql(
                               "UPDATE \"PartInstancesLeavesTmp\" SET geometryinstanceid = 1 WHERE instanceid = 5");
  ASSERT_TRUE(PgExec(db, load)) << PgError(db, load);
  // Leaf 5 without this change has geometry 0 and status 0, so bit 2 comes from the unknown id
  // alone.
  EXPECT_EQ(PgListing(db,
                      "SELECT geometryinstanceid, statusbitfield FROM \"Metadata\".\"PartInstancesLeaves\""
                      " WHERE instanceid = 5"),
            "0|2");
}

// The final tables take every column of "PartInstances" by name, so that a column the
// engine adds travels with the instances.
TEST_F(GenerationDbTest, ColumnsAddedToPartInstancesTravel) {
  const std::string db = builtDb("gen_added_column");
  // The column is added to the final parent table and to the temporary one, since both sides need
  // it for the copy. The capitals and the space in its name make the copy fail if column names are
  // not quoted. The update through the temporary parent reaches leaves and nodes alike.
  const std::string load =
      generation::CreateBuildSql() +
      generation::UploadInstancesSql(
          "ALTER TABLE \"Metadata\".\"PartInstances\" ADD COLUMN \"Extra Flags\" int NOT NULL DEFAULT 0;"
          "ALTER TABLE \"PartInstancesTmp\" ADD COLUMN \"Extra Flags\" int NOT NULL DEFAULT 0;"
          "UPDATE \"PartInstancesTmp\" SET \"Extra Flags\" = instanceid % 7");  // by the engine's ids
  ASSERT_TRUE(PgExec(db, load)) << PgError(db, load);
  // Leaves keep their ids, so 1 to 5 give 1 to 5. 2^30 leaves 1 when divided by 7, so node 2^30 +
  // 1 has the value 2 and arrives as 6:2, and 2^30 + 6 has 0 and arrives as 11:0. Values worked
  // out after the renumbering would read 6:6 and 11:4 instead.
  EXPECT_EQ(PgListing(db,
                      "SELECT string_agg(instanceid || ':' || \"Extra Flags\", ',' ORDER BY instanceid)"
                      " FROM \"Metadata\".\"PartInstances\""),
            "1:1,2:2,3:3,4:4,5:5,6:2,7:3,8:4,11:0");
}

}  // namespace
