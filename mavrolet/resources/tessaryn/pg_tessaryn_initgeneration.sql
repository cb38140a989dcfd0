-- Generation database, first script: the engine's working schema "TessarynGeneration"
-- (source models, materials, geometries and the functions that turn them into a
-- build). The build's own schema "Tessaryn" is made by dropBuild and createBuild.
-- One text, run as one query: no transaction commands, no psql meta-commands.
--
-- The functions are PL/pgSQL on purpose: rebuildGeometriesTable calls a function of
-- the box extension, which only the next script creates, and PL/pgSQL resolves names
-- when it runs, SQL functions when they are created.

DROP SCHEMA IF EXISTS "TessarynGeneration" CASCADE;
DROP SCHEMA IF EXISTS "Tessaryn" CASCADE;
CREATE SCHEMA "TessarynGeneration";

-- === Tables ========================================================================

CREATE TABLE "TessarynGeneration"."SourceModels" (
  source_model_id int4 NOT NULL,
  source_model_path text NOT NULL,
  icount int4 NOT NULL DEFAULT 0,
  vcount int4 NOT NULL DEFAULT 0,
  etag text NOT NULL DEFAULT '',
  mirrored boolean NOT NULL DEFAULT false,
  mirroring_time int4 NOT NULL DEFAULT -1,
  sub_geometries_count int4 NOT NULL DEFAULT 0,
  obb bytea DEFAULT NULL,
  mirrorsettings json NOT NULL DEFAULT '{}',
  icountrm int4 NOT NULL DEFAULT 0,
  vcountrm int4 NOT NULL DEFAULT 0,
  CONSTRAINT "SourceModels_source_model_id_pkey" PRIMARY KEY (source_model_id),
  CONSTRAINT "SourceModels_idcheck" CHECK (source_model_id > 0),
  CONSTRAINT "SourceModels_obbcheck" CHECK (length(obb) = 0 OR length(obb) = 60)
);

CREATE TABLE "TessarynGeneration"."Materials" (
  material_persistent_id serial4 PRIMARY KEY,
  material_data bytea NOT NULL UNIQUE
);

CREATE TABLE "TessarynGeneration"."SourceModelsMaterials" (
  source_model_id int4 NOT NULL REFERENCES "TessarynGeneration"."SourceModels" (source_model_id),
  material_persistent_id int4 NOT NULL REFERENCES "TessarynGeneration"."Materials" (material_persistent_id),
  material_idx int4 NOT NULL,
  CONSTRAINT sourcemodelsmaterials_pair_smid_midx_unique UNIQUE (source_model_id, material_idx),
  CONSTRAINT sourcemodelsmaterials_pair_smid_mid_unique UNIQUE (source_model_id, material_persistent_id)
);

CREATE TABLE "TessarynGeneration"."SourceModelsNeeded" (
  source_model_id int4 NOT NULL PRIMARY KEY,
  source_model_path text NOT NULL,
  isnew boolean NOT NULL,
  newmirrorsettings json NOT NULL DEFAULT '{}',
  CONSTRAINT "SourceModelsNeeded_idcheck" CHECK (source_model_id > 0)
);

-- Without constraints until updateFileVersions rebuilds it.
CREATE TABLE "TessarynGeneration"."SourceModelsVersions" (
  source_model_id int4 NOT NULL,
  previous_etag text NOT NULL DEFAULT '',
  highdef_version int4 NOT NULL DEFAULT 0,
  lowdef_version int4 NOT NULL DEFAULT 0,
  lowdef_trlcount int4 NOT NULL DEFAULT 0
);

-- Without constraints until commit_mirror rebuilds it.
CREATE TABLE "TessarynGeneration"."SourceModelsVisiblers" (
  source_model_id int4 NOT NULL,
  voxelgroups bytea[] NOT NULL DEFAULT '{}',
  voxelcount int8 NOT NULL DEFAULT 0
);

CREATE TABLE "TessarynGeneration"."GenerationProperties" (
  property_name text NOT NULL PRIMARY KEY,
  property_value text NOT NULL
);

CREATE TABLE "TessarynGeneration"."Geometries" (
  geom_id integer NOT NULL,
  geom_id_renumbered integer NOT NULL,
  source_model_id integer NOT NULL,
  xform bytea NOT NULL,
  aabb bytea DEFAULT NULL,
  CONSTRAINT "Geometries_pkey" PRIMARY KEY (geom_id),
  CONSTRAINT "Geometries_fkey" FOREIGN KEY (source_model_id)
    REFERENCES "TessarynGeneration"."SourceModels" (source_model_id),
  CONSTRAINT "Geometries_idcheck" CHECK (geom_id > 0),
  CONSTRAINT "Geometries_aabbcheck" CHECK (length(aabb) = 24)
);
CREATE UNIQUE INDEX "Geometries_geom_id_renumbered" ON "TessarynGeneration"."Geometries" (geom_id_renumbered)
  WHERE geom_id_renumbered > 0;

-- Numbers the source models, then the materials, of one build.
CREATE SEQUENCE "TessarynGeneration"."build_id_seq"
  INCREMENT 1 MINVALUE 1 MAXVALUE 9223372036854775807 START 1 CACHE 1;

-- === Mirroring =====================================================================

-- Needs the caller's temporary tables temp_src_model_info_update (id, tetag, mir, ic,
-- vc, mt, sgc, box, icrm, vcrm), temp_new_mirror_settings (source_model_id,
-- newmirrorsettings), temp_sub_mat (source_model_id, material_data, mat_idx) and
-- temp_file_visiblers (source_model_id, voxelgroups, voxelcount); drops them.
CREATE FUNCTION "TessarynGeneration".commit_mirror() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  UPDATE "TessarynGeneration"."SourceModels" s
     SET etag = u.tetag, mirrored = u.mir, icount = u.ic, vcount = u.vc, mirroring_time = u.mt,
         sub_geometries_count = u.sgc, obb = u.box, icountrm = u.icrm, vcountrm = u.vcrm
    FROM temp_src_model_info_update u
   WHERE s.source_model_id = u.id;

  -- Settings apart: they can change while the geometry stays the same.
  UPDATE "TessarynGeneration"."SourceModels" s
     SET mirrorsettings = n.newmirrorsettings
    FROM temp_new_mirror_settings n
   WHERE s.source_model_id = n.source_model_id;
  DROP TABLE temp_new_mirror_settings;

  INSERT INTO "TessarynGeneration"."Materials" (material_data)
  SELECT DISTINCT t.material_data
    FROM temp_sub_mat t
   WHERE NOT EXISTS (SELECT 1 FROM "TessarynGeneration"."Materials" m WHERE m.material_data = t.material_data);

  DELETE FROM "TessarynGeneration"."SourceModelsMaterials"
   WHERE source_model_id IN (SELECT id FROM temp_src_model_info_update);
  INSERT INTO "TessarynGeneration"."SourceModelsMaterials" (source_model_id, material_persistent_id, material_idx)
  SELECT t.source_model_id, m.material_persistent_id, t.mat_idx
    FROM temp_sub_mat t
    JOIN "TessarynGeneration"."Materials" m ON m.material_data = t.material_data
    JOIN "TessarynGeneration"."SourceModels" s ON s.source_model_id = t.source_model_id
   WHERE s.mirrored;

  DROP TABLE temp_src_model_info_update;
  DROP TABLE temp_sub_mat;

  -- Where both have a row, the new one wins whole.
  DROP TABLE IF EXISTS "TessarynGeneration"."SourceModelsVisiblersNew";
  CREATE TABLE "TessarynGeneration"."SourceModelsVisiblersNew"
    (LIKE "TessarynGeneration"."SourceModelsVisiblers" INCLUDING DEFAULTS);
  INSERT INTO "TessarynGeneration"."SourceModelsVisiblersNew" (source_model_id, voxelgroups, voxelcount)
  SELECT coalesce(n.source_model_id, o.source_model_id),
         CASE WHEN n.source_model_id IS NOT NULL THEN n.voxelgroups ELSE o.voxelgroups END,
         CASE WHEN n.source_model_id IS NOT NULL THEN n.voxelcount ELSE o.voxelcount END
    FROM "TessarynGeneration"."SourceModelsVisiblers" o
    FULL OUTER JOIN temp_file_visiblers n ON n.source_model_id = o.source_model_id
   ORDER BY 1;
  DROP TABLE temp_file_visiblers;
  DROP TABLE "TessarynGeneration"."SourceModelsVisiblers";
  ALTER TABLE "TessarynGeneration"."SourceModelsVisiblersNew" RENAME TO "SourceModelsVisiblers";
  ALTER TABLE "TessarynGeneration"."SourceModelsVisiblers"
    ADD CONSTRAINT "SourceModelsVisiblers_pkey" PRIMARY KEY (source_model_id),
    ADD CONSTRAINT "SourceModelsVisiblers_fkey" FOREIGN KEY (source_model_id)
      REFERENCES "TessarynGeneration"."SourceModels" (source_model_id);
  RETURN true;
END $$;

CREATE FUNCTION "TessarynGeneration".end_mirror() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM "TessarynGeneration"."SourceModelsMaterials"
   WHERE source_model_id IN (SELECT source_model_id FROM "TessarynGeneration"."SourceModels"
                              WHERE NOT mirrored OR icount = 0);
  DELETE FROM "TessarynGeneration"."SourceModelsVisiblers"
   WHERE source_model_id IN (SELECT source_model_id FROM "TessarynGeneration"."SourceModels"
                              WHERE NOT mirrored OR icount = 0);
  RETURN true;
END $$;

-- === Geometries and versions =======================================================

-- Needs the caller's temporary table temp_instances_bb (geom_id, aabb), which holds
-- the geometries of source models mirrored with at least one triangle, and the table
-- "TessarynGeneration"."GeometriesTmp" (geom_id, source_model_id, xform); drops both.
-- "Geometries" then holds exactly the rows of "GeometriesTmp".
CREATE FUNCTION "TessarynGeneration".rebuildGeometriesTable() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  DROP SEQUENCE IF EXISTS pg_temp.temp_geometries_renumbering_seq;
  CREATE TEMPORARY SEQUENCE temp_geometries_renumbering_seq START 1;

  DELETE FROM "TessarynGeneration"."Geometries";
  INSERT INTO "TessarynGeneration"."Geometries" (geom_id, geom_id_renumbered, source_model_id, xform, aabb)
  SELECT g.geom_id, nextval('pg_temp.temp_geometries_renumbering_seq'), g.source_model_id, g.xform,
         CASE WHEN zq_aabb_is_valid(b.aabb) THEN b.aabb ELSE NULL END
    FROM "TessarynGeneration"."GeometriesTmp" g
    JOIN temp_instances_bb b ON b.geom_id = g.geom_id;
  INSERT INTO "TessarynGeneration"."Geometries" (geom_id, geom_id_renumbered, source_model_id, xform, aabb)
  SELECT g.geom_id, 0, g.source_model_id, g.xform, NULL
    FROM "TessarynGeneration"."GeometriesTmp" g
   WHERE NOT EXISTS (SELECT 1 FROM temp_instances_bb b WHERE b.geom_id = g.geom_id);

  DROP TABLE temp_instances_bb;
  DROP TABLE "TessarynGeneration"."GeometriesTmp";
  DROP SEQUENCE pg_temp.temp_geometries_renumbering_seq;
  RETURN true;
END $$;

-- Needs the caller's temporary table temp_file_versions (source_model_id,
-- previous_etag, highdef_version, lowdef_version, lowdef_trlcount); drops it. A new
-- value wins column by column where it is present.
CREATE FUNCTION "TessarynGeneration".updateFileVersions() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  DROP TABLE IF EXISTS "TessarynGeneration"."SourceModelsVersionsNew";
  CREATE TABLE "TessarynGeneration"."SourceModelsVersionsNew"
    (LIKE "TessarynGeneration"."SourceModelsVersions" INCLUDING DEFAULTS);
  INSERT INTO "TessarynGeneration"."SourceModelsVersionsNew"
         (source_model_id, previous_etag, highdef_version, lowdef_version, lowdef_trlcount)
  SELECT coalesce(n.source_model_id, o.source_model_id),
         coalesce(n.previous_etag, o.previous_etag),
         coalesce(n.highdef_version, o.highdef_version),
         coalesce(n.lowdef_version, o.lowdef_version),
         coalesce(n.lowdef_trlcount, o.lowdef_trlcount)
    FROM "TessarynGeneration"."SourceModelsVersions" o
    FULL OUTER JOIN temp_file_versions n ON n.source_model_id = o.source_model_id
   ORDER BY 1;
  DROP TABLE temp_file_versions;
  DROP TABLE "TessarynGeneration"."SourceModelsVersions";
  ALTER TABLE "TessarynGeneration"."SourceModelsVersionsNew" RENAME TO "SourceModelsVersions";
  ALTER TABLE "TessarynGeneration"."SourceModelsVersions"
    ADD CONSTRAINT "SourceModelsVersions_pkey" PRIMARY KEY (source_model_id),
    ADD CONSTRAINT "SourceModelsVersions_fkey" FOREIGN KEY (source_model_id)
      REFERENCES "TessarynGeneration"."SourceModels" (source_model_id);
  RETURN true;
END $$;

-- === The build: schema "Tessaryn" ==================================================

CREATE FUNCTION "TessarynGeneration".dropBuild() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  DROP SCHEMA IF EXISTS "Tessaryn" CASCADE;
  CREATE SCHEMA "Tessaryn";
  RETURN true;
END $$;

-- Fills the empty schema "Tessaryn" (dropBuild first) from the generation's tables;
-- rebuildGeometriesTable must have renumbered the geometries.
CREATE FUNCTION "TessarynGeneration".createBuild(buildid text, custompropertiesname text[],
                                                 custompropertiesvalue text[])
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  largest integer;
BEGIN
  IF buildid IS NULL OR NOT buildid SIMILAR TO
       '\{[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\}' THEN
    RAISE EXCEPTION 'Invalid build id';
  END IF;

  CREATE TABLE "Tessaryn"."BuildProperties" (
    property_name text NOT NULL PRIMARY KEY,
    property_value text NOT NULL,
    CONSTRAINT "BuildProperties_namelength" CHECK (length(property_name) > 0)
  );
  INSERT INTO "Tessaryn"."BuildProperties" (property_name, property_value)
  SELECT property_name, property_value FROM "TessarynGeneration"."GenerationProperties";
  INSERT INTO "Tessaryn"."BuildProperties" (property_name, property_value) VALUES
    ('buildid', buildid),
    ('generationdate', to_char(transaction_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS') || '+00:00');

  IF coalesce(cardinality(custompropertiesname), 0) <> coalesce(cardinality(custompropertiesvalue), 0) THEN
    RAISE EXCEPTION 'input properties array should have the same length';
  END IF;
  INSERT INTO "Tessaryn"."BuildProperties" (property_name, property_value)
  SELECT name, value
    FROM unnest(custompropertiesname, custompropertiesvalue) WITH ORDINALITY AS custom(name, value, position)
   ORDER BY position;

  ALTER SEQUENCE "TessarynGeneration"."build_id_seq" RESTART WITH 1;
  CREATE TABLE "Tessaryn"."SourceModels" (
    source_model_build_id int4 NOT NULL,
    source_model_id int4 NOT NULL,
    icount int4 NOT NULL,
    vcount int4 NOT NULL,
    highdef_version int4 NOT NULL,
    lowdef_version int4 NOT NULL,
    lowdef_trlcount int4 NOT NULL
  );
  INSERT INTO "Tessaryn"."SourceModels"
  SELECT nextval('"TessarynGeneration"."build_id_seq"'), s.source_model_id, s.icount, s.vcount,
         v.highdef_version, v.lowdef_version, v.lowdef_trlcount
    FROM "TessarynGeneration"."SourceModels" s
    JOIN "TessarynGeneration"."SourceModelsVersions" v ON v.source_model_id = s.source_model_id
    JOIN "TessarynGeneration"."SourceModelsNeeded" n
      ON n.source_model_id = s.source_model_id AND n.source_model_path = s.source_model_path
   WHERE s.mirrored AND s.icount > 0 AND s.obb IS NOT NULL;
  ALTER TABLE "Tessaryn"."SourceModels"
    ADD CONSTRAINT "SourceModelsBuildIds_pkey" PRIMARY KEY (source_model_build_id),
    ADD CONSTRAINT "SourceModelsBuildIds_unique" UNIQUE (source_model_id);

  ALTER SEQUENCE "TessarynGeneration"."build_id_seq" RESTART WITH 1;
  CREATE TABLE "Tessaryn"."Materials" (
    material_build_id int4 NOT NULL,
    material_data bytea NOT NULL
  );
  INSERT INTO "Tessaryn"."Materials"
  SELECT nextval('"TessarynGeneration"."build_id_seq"'), used.material_data
    FROM (SELECT DISTINCT m.material_persistent_id, m.material_data
            FROM "TessarynGeneration"."Materials" m
            JOIN "TessarynGeneration"."SourceModelsMaterials" sm ON sm.material_persistent_id = m.material_persistent_id
            JOIN "Tessaryn"."SourceModels" t ON t.source_model_id = sm.source_model_id) used;
  ALTER TABLE "Tessaryn"."Materials"
    ADD CONSTRAINT "Materials_pkey" PRIMARY KEY (material_build_id),
    ADD CONSTRAINT "Materials_data_unique" UNIQUE (material_data);

  -- One row per source model of the build; one without materials has an empty array.
  CREATE TABLE "Tessaryn"."SourceModelsMaterials" (
    source_model_build_id int4 NOT NULL,
    materials int4[] NOT NULL
  );
  INSERT INTO "Tessaryn"."SourceModelsMaterials"
  SELECT t.source_model_build_id,
         coalesce(array_agg(tm.material_build_id ORDER BY sm.material_idx)
                    FILTER (WHERE tm.material_build_id IS NOT NULL), '{}')
    FROM "Tessaryn"."SourceModels" t
    LEFT JOIN "TessarynGeneration"."SourceModelsMaterials" sm ON sm.source_model_id = t.source_model_id
    LEFT JOIN "TessarynGeneration"."Materials" m ON m.material_persistent_id = sm.material_persistent_id
    LEFT JOIN "Tessaryn"."Materials" tm ON tm.material_data = m.material_data
   GROUP BY t.source_model_build_id;
  ALTER TABLE "Tessaryn"."SourceModelsMaterials"
    ADD CONSTRAINT "SourceModelsMaterials_pkey" PRIMARY KEY (source_model_build_id),
    ADD CONSTRAINT "SourceModelsMaterials_fkey" FOREIGN KEY (source_model_build_id)
      REFERENCES "Tessaryn"."SourceModels" (source_model_build_id);

  CREATE TABLE "Tessaryn"."Geometries" (
    geom_id integer NOT NULL,
    source_model_id integer NOT NULL,
    xform bytea NOT NULL,
    aabb bytea
  );
  INSERT INTO "Tessaryn"."Geometries" (geom_id, source_model_id, xform, aabb)
  SELECT geom_id_renumbered, source_model_id, xform, aabb
    FROM "TessarynGeneration"."Geometries"
   WHERE geom_id_renumbered > 0;
  ALTER TABLE "Tessaryn"."Geometries"
    ADD CONSTRAINT "Geometries_pkey" PRIMARY KEY (geom_id),
    ADD CONSTRAINT "Geometries_fkey" FOREIGN KEY (source_model_id)
      REFERENCES "Tessaryn"."SourceModels" (source_model_id),
    ADD CONSTRAINT "Geometries_aabbcheck" CHECK (length(aabb) = 24);

  -- Geometry ids travel per vertex as float values and index a visual state table of
  -- at most 4096 x 4096 entries.
  SELECT max(geom_id) INTO largest FROM "Tessaryn"."Geometries";
  IF largest IS NULL THEN
    RAISE EXCEPTION 'Geometries table is empty';
  END IF;
  IF largest > 16777215 THEN
    RAISE EXCEPTION 'Geometries table contains too many entries more than (2^24-1)';
  END IF;
  RETURN true;
END $$;
