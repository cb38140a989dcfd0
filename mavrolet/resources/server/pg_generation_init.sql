-- Generation database, second script: the schemas "Metadata" (the build's product
-- structure, made by generation_cleantables and generation_uploadinstances) and
-- "MetadataGeneration" (the functions that clean and load it, and the statistics).
-- One text, run as one query: no transaction commands, no psql meta-commands.
--
-- Part instances: leaves are numbered 1..L, nodes L+1..N; subleafmin..subleafmax is
-- the interval of the leaves below an instance (subleafmin 0: none). statusbitfield:
--     1 PISF_Displayable                        propagated to nodes
--     2 PISF_ConversionGeometryMissing          leaves
--     4 PISF_ConversionGeometryPropagated       nodes, from children with 2, 4 or 128
--     8 PISF_InstanciationErrorPartMissing      the engine
--    16 PISF_InstanciationErrorLoopDetectedOrDepthLimitReached   the engine
--    32 PISF_InstanciationErrorPropagated       nodes, from children with 8, 16 or 32
--    64 PISF_OutOfLimitAABB                     leaves, propagated to nodes
--   128 PISF_ConversionGeometryPartial          leaves only
--   256 PISF_Annotated                          instances of annotated parts

DROP SCHEMA IF EXISTS "Metadata" CASCADE;
DROP SCHEMA IF EXISTS "MetadataGeneration" CASCADE;
CREATE SCHEMA "Metadata";
CREATE SCHEMA "MetadataGeneration";

DROP EXTENSION IF EXISTS zarizadaruzizaroradirado CASCADE;
CREATE EXTENSION zarizadaruzizaroradirado VERSION '1.1';
DROP EXTENSION IF EXISTS rurudevovu3rurudazavi CASCADE;
CREATE EXTENSION rurudevovu3rurudazavi VERSION '1.0';

-- === Cleaning and loading ==========================================================

-- Every ts is the 64-bit timestamp of the document the row names; readers take a
-- NULL ts as absent, and skip rows whose document id is empty.
CREATE FUNCTION "MetadataGeneration".generation_cleantables() RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  DROP TABLE IF EXISTS "Metadata"."PartInstancesLeaves", "Metadata"."PartInstancesNodes",
    "Metadata"."PartInstances", "Metadata"."Parts", "Metadata"."Links", "Metadata"."PartsChildsXform",
    "Metadata"."AnnotationViews", "Metadata"."AnnotationViewTypes", "Metadata"."AnnotationDoc2Part",
    "Metadata"."Rasters", "Metadata"."AttachedDocuments", "Metadata"."PartInstances2AttachedDocuments",
    "Metadata"."ProjectDocuments" CASCADE;

  CREATE TABLE "Metadata"."ProjectDocuments" (
    docid text NOT NULL,
    ts int8 DEFAULT 0 CHECK (ts >= 0)
  );
  CREATE TABLE "Metadata"."Parts" (
    partid integer NOT NULL,
    docid text NOT NULL,
    ts int8 DEFAULT 0 CHECK (ts >= 0)
  );
  CREATE TABLE "Metadata"."Links" (
    linkid integer NOT NULL,
    linkname text NOT NULL,
    ts int8 DEFAULT 0 CHECK (ts >= 0)
  );
  -- The master of "PartInstancesLeaves" and "PartInstancesNodes"; holds no rows itself.
  CREATE TABLE "Metadata"."PartInstances" (
    instanceid integer NOT NULL,
    parentid integer NOT NULL,
    partid integer NOT NULL,
    subleafmin integer NOT NULL,
    subleafmax integer NOT NULL,
    depth smallint NOT NULL,
    statusbitfield smallint NOT NULL,
    linkid integer NOT NULL,
    geometryinstanceid integer NOT NULL
  );
  CREATE TABLE "Metadata"."PartsChildsXform" (
    partid integer NOT NULL,
    linkid integer NOT NULL,
    xform bytea NOT NULL
  );
  CREATE TABLE "Metadata"."AnnotationDoc2Part" (
    annotationdocid integer NOT NULL,
    partid integer NOT NULL
  );
  CREATE TABLE "Metadata"."AnnotationViewTypes" (
    typeid integer NOT NULL,
    typename text NOT NULL
  );
  CREATE TABLE "Metadata"."AnnotationViews" (
    annotationviewid integer NOT NULL,
    annotationdocid integer NOT NULL,
    viewname text NOT NULL,
    typeid int4,
    annotationcount integer NOT NULL,
    uncompressedsize integer NOT NULL,
    viewdata bytea,
    usedrasters int4[] NOT NULL
  );
  CREATE TABLE "Metadata"."Rasters" (
    rasterid integer NOT NULL,
    rasterdata bytea NOT NULL,
    ext text NOT NULL
  );
  CREATE TABLE "Metadata"."AttachedDocuments" (
    attacheddocid integer NOT NULL,
    attacheddocname text NOT NULL,
    ts int8 DEFAULT 0 CHECK (ts >= 0)
  );
  CREATE TABLE "Metadata"."PartInstances2AttachedDocuments" (
    instanceid integer NOT NULL,
    attacheddocid integer NOT NULL
  );
  RETURN true;
END $$;

-- Needs "PartInstancesLeavesTmp", "PartInstancesNodesTmp" and "PartInstancesTmp" (all
-- loaded instances) on the search path, with the columns of "Metadata"."PartInstances"
-- (leaf ids in 1..1073741823, node ids in 1073741825..2147483647), "Tessaryn" made by
-- createBuild and the renumbered geometries of "TessarynGeneration". Makes the final
-- "Metadata"."PartInstancesLeaves" and "Metadata"."PartInstancesNodes".
CREATE FUNCTION "MetadataGeneration".generation_uploadinstances() RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  minleaf integer;
  maxleaf integer;
  minnode integer;
  maxnode integer;
  shift integer;
  maxgeom integer;
  limitbox bytea;
  limits float4[];
  maxdepth integer;
  columns text;
  selected text;
BEGIN
  ALTER TABLE "PartInstancesLeavesTmp" ADD CONSTRAINT "PartInstancesLeavesTmp_instanceid_pk" PRIMARY KEY (instanceid);
  ALTER TABLE "PartInstancesNodesTmp" ADD CONSTRAINT "PartInstancesNodesTmp_instanceid_pk" PRIMARY KEY (instanceid);

  -- Validation: a row that breaks one of these checks fails the call.
  ALTER TABLE "PartInstancesLeavesTmp" ADD CONSTRAINT "PartInstancesLeavesTmp_instanceid_range"
    CHECK (instanceid BETWEEN 1 AND 1073741823);
  ALTER TABLE "PartInstancesLeavesTmp" DROP CONSTRAINT "PartInstancesLeavesTmp_instanceid_range";
  ALTER TABLE "PartInstancesNodesTmp" ADD CONSTRAINT "PartInstancesNodesTmp_instanceid_range"
    CHECK (instanceid BETWEEN 1073741825 AND 2147483647);
  ALTER TABLE "PartInstancesNodesTmp" DROP CONSTRAINT "PartInstancesNodesTmp_instanceid_range";
  ALTER TABLE "PartInstancesNodesTmp" ADD CONSTRAINT "PartInstancesNodesTmp_geometryinstanceid_zero"
    CHECK (geometryinstanceid = 0);
  ALTER TABLE "PartInstancesNodesTmp" DROP CONSTRAINT "PartInstancesNodesTmp_geometryinstanceid_zero";
  ALTER TABLE "PartInstancesTmp" ADD CONSTRAINT "PartInstancesTmp_parentid_range"
    CHECK (parentid = 0 OR parentid BETWEEN 1073741825 AND 2147483647);
  ALTER TABLE "PartInstancesTmp" DROP CONSTRAINT "PartInstancesTmp_parentid_range";

  SELECT min(instanceid), max(instanceid) INTO minleaf, maxleaf FROM "PartInstancesLeavesTmp";
  SELECT min(instanceid), max(instanceid) INTO minnode, maxnode FROM "PartInstancesNodesTmp";
  IF minleaf IS NULL OR maxleaf IS NULL OR minnode IS NULL OR maxnode IS NULL
     OR minleaf <> 1 OR maxleaf >= minnode OR minnode <= 0 THEN
    RAISE EXCEPTION 'Instance ids seems to be invalid %,%,%,%', minleaf, maxleaf, minnode, maxnode;
  END IF;

  -- Nodes follow the last leaf. Node ids go through their negatives so that no
  -- intermediate id meets one not shifted yet under the primary key.
  shift := minnode - (maxleaf + 1);
  UPDATE "PartInstancesNodesTmp" SET instanceid = -(instanceid - shift);
  UPDATE "PartInstancesNodesTmp" SET instanceid = -instanceid;
  UPDATE "PartInstancesNodesTmp" SET parentid = parentid - shift WHERE parentid <> 0;
  UPDATE "PartInstancesLeavesTmp" SET parentid = parentid - shift WHERE parentid <> 0;
  UPDATE "Metadata"."PartInstances2AttachedDocuments" SET instanceid = instanceid - shift WHERE instanceid > maxleaf;
  maxnode := maxnode - shift;

  UPDATE "PartInstancesLeavesTmp" SET statusbitfield = (statusbitfield | 256)::int2
   WHERE partid IN (SELECT partid FROM "Metadata"."AnnotationDoc2Part");
  UPDATE "PartInstancesNodesTmp" SET statusbitfield = (statusbitfield | 256)::int2
   WHERE partid IN (SELECT partid FROM "Metadata"."AnnotationDoc2Part");

  -- A declared geometry without a row in "Geometries" was not produced either: like
  -- one renumbered 0, it becomes 0 with bit 2, rather than keeping an id that names
  -- another geometry of the build.
  UPDATE "PartInstancesLeavesTmp" l
     SET geometryinstanceid = coalesce(g.geom_id_renumbered, 0),
         statusbitfield = (l.statusbitfield
                           | CASE WHEN coalesce(g.geom_id_renumbered, 0) = 0 THEN 2 ELSE 1 END
                           | CASE WHEN coalesce(s.icountrm, 0) <> 0 THEN 128 ELSE 0 END)::int2
    FROM "PartInstancesLeavesTmp" self
    LEFT JOIN "TessarynGeneration"."Geometries" g ON g.geom_id = self.geometryinstanceid
    LEFT JOIN "TessarynGeneration"."SourceModels" s ON s.source_model_id = g.source_model_id
   WHERE self.instanceid = l.instanceid AND l.geometryinstanceid <> 0;

  -- The limit box: "limitaabb" is [xmin,xmax,ymin,ymax,zmin,zmax]. A missing or
  -- unreadable one, or one that is no valid box, leaves no limit box, and then no
  -- leaf with a geometry counts as inside.
  BEGIN
    SELECT array_agg(value::float4 ORDER BY position) INTO limits
      FROM "Tessaryn"."BuildProperties" p,
           json_array_elements_text(p.property_value::json) WITH ORDINALITY AS e(value, position)
     WHERE p.property_name = 'limitaabb';
    IF cardinality(limits) = 6 THEN
      limitbox := zq_aabb(ARRAY[limits[1], limits[3], limits[5], limits[2], limits[4], limits[6]]);
      IF NOT zq_aabb_is_valid(limitbox) THEN limitbox := NULL; END IF;
    END IF;
  EXCEPTION WHEN others THEN
    limitbox := NULL;
  END;
  UPDATE "PartInstancesLeavesTmp" l
     SET statusbitfield = (l.statusbitfield | 64)::int2
   WHERE l.geometryinstanceid <> 0
     AND ((SELECT g.aabb FROM "Tessaryn"."Geometries" g WHERE g.geom_id = l.geometryinstanceid)
          ||@>|| limitbox) IS NOT TRUE;

  -- Bottom-up propagation: leaves and childless nodes first, then the nodes of each
  -- depth from the deepest up, once all their children are in.
  DROP TABLE IF EXISTS pg_temp."PartInstancesTmpStatus";
  CREATE TEMPORARY TABLE "PartInstancesTmpStatus" (
    instanceid int PRIMARY KEY,
    parentid int,
    statusbitfield int2,
    isleaf boolean
  );
  INSERT INTO pg_temp."PartInstancesTmpStatus"
  SELECT instanceid, parentid, statusbitfield, true FROM "PartInstancesLeavesTmp";
  INSERT INTO pg_temp."PartInstancesTmpStatus"
  SELECT n.instanceid, n.parentid, n.statusbitfield, false
    FROM "PartInstancesNodesTmp" n
   WHERE NOT EXISTS (SELECT 1 FROM "PartInstancesLeavesTmp" c WHERE c.parentid = n.instanceid)
     AND NOT EXISTS (SELECT 1 FROM "PartInstancesNodesTmp" c WHERE c.parentid = n.instanceid);
  SELECT max(depth) INTO maxdepth FROM "PartInstancesNodesTmp";
  FOR d IN REVERSE coalesce(maxdepth, -1)..0 LOOP
    INSERT INTO pg_temp."PartInstancesTmpStatus"
    SELECT n.instanceid, n.parentid, (n.statusbitfield | children.bits)::int2, false
      FROM "PartInstancesNodesTmp" n
      JOIN (SELECT c.parentid,
                   bit_or(CASE WHEN c.statusbitfield & (2 | 4 | 128) <> 0 THEN 4 ELSE 0 END
                          | (c.statusbitfield & (1 | 64))
                          | CASE WHEN c.statusbitfield & (8 | 16 | 32) <> 0 THEN 32 ELSE 0 END) AS bits
              FROM pg_temp."PartInstancesTmpStatus" c
             GROUP BY c.parentid) children ON children.parentid = n.instanceid
     WHERE n.depth = d
       AND NOT EXISTS (SELECT 1 FROM pg_temp."PartInstancesTmpStatus" s WHERE s.instanceid = n.instanceid);
  END LOOP;

  -- Every column of "PartInstances" by name, in catalog order, so that columns added
  -- to it travel too; the bits come from the propagation.
  SELECT string_agg(quote_ident(attname), ', ' ORDER BY attnum),
         string_agg(CASE WHEN attname = 'statusbitfield' THEN 'coalesce(s.statusbitfield, t.statusbitfield)'
                         ELSE 't.' || quote_ident(attname) END, ', ' ORDER BY attnum)
    INTO columns, selected
    FROM pg_attribute
   WHERE attrelid = '"Metadata"."PartInstances"'::regclass AND attnum > 0 AND NOT attisdropped;

  CREATE TABLE "Metadata"."PartInstancesLeaves" (
    hdtrlcount int4 DEFAULT 0
  ) INHERITS ("Metadata"."PartInstances");
  CREATE TABLE "Metadata"."PartInstancesNodes" () INHERITS ("Metadata"."PartInstances");

  EXECUTE 'INSERT INTO "Metadata"."PartInstancesLeaves" (' || columns || ', hdtrlcount) SELECT ' || selected
          || ', coalesce(sm.icount / 3, 0) FROM "PartInstancesLeavesTmp" t'
          || ' LEFT JOIN pg_temp."PartInstancesTmpStatus" s ON s.instanceid = t.instanceid'
          || ' LEFT JOIN "Tessaryn"."Geometries" g ON g.geom_id = t.geometryinstanceid'
          || ' LEFT JOIN "Tessaryn"."SourceModels" sm ON sm.source_model_id = g.source_model_id';
  EXECUTE 'INSERT INTO "Metadata"."PartInstancesNodes" (' || columns || ') SELECT ' || selected
          || ' FROM "PartInstancesNodesTmp" t'
          || ' LEFT JOIN pg_temp."PartInstancesTmpStatus" s ON s.instanceid = t.instanceid';

  SELECT max(geom_id) INTO maxgeom FROM "Tessaryn"."Geometries";
  -- The id ranges let the planner pick the leaves or the nodes table.
  EXECUTE format('ALTER TABLE "Metadata"."PartInstancesLeaves"'
                 ' ADD CONSTRAINT "PartInstancesLeaves_instanceid_pkey" PRIMARY KEY (instanceid),'
                 ' ADD CONSTRAINT "PartInstancesLeaves_instanceid_unique" UNIQUE (instanceid),'
                 ' ADD CONSTRAINT "PartInstancesLeaves_parentid_linkid_check" UNIQUE (parentid, linkid),'
                 ' ADD CONSTRAINT "PartInstancesLeaves_geominstanceid_check" CHECK (geometryinstanceid <= %s),'
                 ' ADD CONSTRAINT "PartInstancesLeaves_instanceid_check" CHECK (instanceid BETWEEN 1 AND %s)',
                 coalesce(maxgeom, 0), maxleaf);
  EXECUTE format('ALTER TABLE "Metadata"."PartInstancesNodes"'
                 ' ADD CONSTRAINT "PartInstancesNodes_instanceid_pkey" PRIMARY KEY (instanceid),'
                 ' ADD CONSTRAINT "PartInstancesNodes_instanceid_unique" UNIQUE (instanceid),'
                 ' ADD CONSTRAINT "PartInstancesNodes_parentid_linkid_check" UNIQUE (parentid, linkid),'
                 ' ADD CONSTRAINT "PartInstancesNodes_geominstanceid_check" CHECK (geometryinstanceid = 0),'
                 ' ADD CONSTRAINT "PartInstancesNodes_instanceid_check" CHECK (instanceid BETWEEN %s AND %s)',
                 maxleaf + 1, maxnode);
  EXECUTE format('ALTER TABLE "Metadata"."PartInstances"'
                 ' ADD CONSTRAINT "PartInstances_parentid_check" CHECK (parentid = 0 OR parentid BETWEEN %s AND %s)',
                 maxleaf + 1, maxnode);
  RETURN true;
END $$;

-- === Generation report =============================================================

-- Counter k (1 to 32) of the state counts the rows whose value has bit k-1 set; a
-- NULL value counts nowhere (the function is strict and the state starts as zeros).
CREATE FUNCTION "MetadataGeneration".count_set_bits_agg(state int4[], value int4) RETURNS int4[]
LANGUAGE sql IMMUTABLE STRICT AS $$
  SELECT array_agg(state[k] + ((value >> (k - 1)) & 1) ORDER BY k) FROM generate_series(1, 32) AS k
$$;

CREATE AGGREGATE "MetadataGeneration".count_set_bits(int4) (
  SFUNC = "MetadataGeneration".count_set_bits_agg,
  STYPE = int4[],
  INITCOND = '{0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0}'
);

-- One text row per number of pColumn1 found for a value of pColumn2, after a header:
-- that number c, how many values y have it, y as a percentage of all values, and the
-- running percentage, joined by pSeparator. The column names are taken as single
-- identifiers and the table name must name one existing table (it may be schema
-- qualified); pWhere is an SQL condition joined into the query as it is, which is why
-- only the database's owner may call this.
CREATE FUNCTION "MetadataGeneration".computeIdRepartition(pColumn1 text, pColumn2 text, pTable text, pWhere text,
                                                          pSeparator text)
RETURNS TABLE (rvalue text) LANGUAGE plpgsql AS $$
BEGIN
  rvalue := pColumn1 || '/' || pColumn2 || pSeparator || 'nb ' || pColumn2 || pSeparator || '% of ' || pColumn2
            || pSeparator || 'cumulated % of ' || pColumn2;
  RETURN NEXT;
  RETURN QUERY EXECUTE format(
    'SELECT c::text || $1 || y::text || $1 || (y::float8 * 100 / t::float8)::text'
    ' || $1 || (r::float8 * 100 / t::float8)::text'
    ' FROM (SELECT c, y, sum(y) OVER () AS t, sum(y) OVER (ORDER BY c) AS r'
    '         FROM (SELECT c, count(*) AS y'
    '                 FROM (SELECT count(%I) AS c FROM %s%s GROUP BY %I) AS per_value'
    '                GROUP BY c) AS per_count) AS sums'
    ' ORDER BY c',
    pColumn1, pTable::regclass,
    CASE WHEN coalesce(pWhere, '') = '' THEN '' ELSE ' WHERE ' || pWhere END,
    pColumn2)
  USING pSeparator;
END $$;
REVOKE EXECUTE ON FUNCTION "MetadataGeneration".computeIdRepartition(text, text, text, text, text) FROM PUBLIC;

-- The statistics of the build laid out in "Tessaryn" and "Metadata", as one JSON
-- text with its members in a fixed order (the report page and the generation engine
-- read it). Numbers are JSON numbers; averages keep their fraction.
CREATE FUNCTION "MetadataGeneration".generateStatistics() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  report text;
  part text;
  stat record;
  mn numeric;
  av numeric;
  mx numeric;
  tt numeric;
  needed bigint;
  counts bigint[];
  nodecount bigint;
  leafcount bigint;
  nodebits int4[];
  leafbits int4[];
  bitnames text[] := ARRAY['Displayable', 'Conversion Geometry Missing', 'Conversion Geometry Propagated',
                           'Instanciation Error Part Missing', 'Instanciation Error Loop Detected',
                           'Instanciation Error Propagated', 'Out Of Limit AABB', 'Conversion Geometry Partial'];
  sourcemodelnames text[] := ARRAY['needed', 'not mirrored', 'empty before cleanup', 'empty after cleanup', 'cleaned',
                                   'available HD', 'available LD'];
BEGIN
  SELECT '{' || coalesce(string_agg(to_json(property_name)::text || ':' || to_json(property_value)::text, ','
                                    ORDER BY property_name COLLATE "C"), '') || '}'
    INTO part FROM "Tessaryn"."BuildProperties";
  report := '{"properties":' || part;

  SELECT '{"material count":' || (SELECT count(*) FROM "Tessaryn"."Materials")
      || ',"geometric instance count":' || (SELECT count(*) FROM "Tessaryn"."Geometries")
      || ',"part count":' || (SELECT count(*) FROM "Metadata"."Parts")
      || ',"instance node count":' || (SELECT count(*) FROM "Metadata"."PartInstancesNodes")
      || ',"instance leaf count":' || (SELECT count(*) FROM "Metadata"."PartInstancesLeaves")
      || ',"distinct partmetadata count":' || (SELECT count(DISTINCT docid) FROM "Metadata"."Parts")
      || ',"annotated parts count":' || (SELECT count(DISTINCT partid) FROM "Metadata"."AnnotationDoc2Part")
      || ',"annotation doc count":' || (SELECT count(DISTINCT annotationdocid) FROM "Metadata"."AnnotationDoc2Part")
      || ',"annotation view count":' || (SELECT count(*) FROM "Metadata"."AnnotationViews")
      || ',"annotation count":' || (SELECT coalesce(sum(annotationcount), 0) FROM "Metadata"."AnnotationViews")
      || ',"annotation view type count":' || (SELECT count(*) FROM "Metadata"."AnnotationViewTypes")
      || ',"distinct linkmetadata count":' || (SELECT count(DISTINCT linkname) FROM "Metadata"."Links")
      || ',"raster count":' || (SELECT count(*) FROM "Metadata"."Rasters")
      || ',"missing raster count":'
      || (SELECT count(DISTINCT r) FROM "Metadata"."AnnotationViews" v, unnest(v.usedrasters) AS r
           WHERE NOT EXISTS (SELECT 1 FROM "Metadata"."Rasters" x WHERE x.rasterid = r))
      || ',"attached documents count":' || (SELECT count(*) FROM "Metadata"."AttachedDocuments")
      || '}'
    INTO part;
  report := report || ',"general":' || part;

  -- Source models: every needed one, with its mirror (by id and path) and its build
  -- row where they exist; a needed model that was never mirrored counts as not mirrored.
  SELECT count(*),
         ARRAY[count(*),
               count(*) FILTER (WHERE NOT coalesce(s.mirrored, false)),
               count(*) FILTER (WHERE s.mirrored AND s.icount = 0 AND s.icountrm = 0),
               count(*) FILTER (WHERE s.mirrored AND s.icount = 0 AND s.icountrm <> 0),
               count(*) FILTER (WHERE s.mirrored AND s.icountrm <> 0),
               count(*) FILTER (WHERE b.icount > 0),
               count(*) FILTER (WHERE b.lowdef_trlcount > 0)]
    INTO needed, counts
    FROM "TessarynGeneration"."SourceModelsNeeded" n
    LEFT JOIN "TessarynGeneration"."SourceModels" s
           ON s.source_model_id = n.source_model_id AND s.source_model_path = n.source_model_path
    LEFT JOIN "Tessaryn"."SourceModels" b ON b.source_model_id = n.source_model_id;
  SELECT string_agg(to_json(sourcemodelnames[k])::text || ':{"count":' || counts[k] || ',"percent":"'
                    || CASE WHEN needed > 0 THEN round(counts[k] * 100.0 / needed, 1) ELSE 0.0 END || '%"}',
                    ',' ORDER BY k)
    INTO part FROM generate_series(1, 7) AS k;
  report := report || ',"geometry":{"Source models":{' || part || '}';

  -- Each statistic: its key, how its values are aggregated and written, and the
  -- query of its values (column v; lo and hi for a ratio). The queries are constants.
  --   n3, n4: min, avg, max (and total) numbers, null over no rows
  --   trl4: the same of index counts turned into triangles (whole numbers but the average)
  --   ratio4, ratiot: 100 lo / (hi / 3) as "%" texts; the total is that of the sums
  --   time4: milliseconds as duration texts
  --   count: only the total, the number of rows
  --   n3z, size3z, size4z, pct3z: numbers, pretty sizes, "%" texts, reading 0 over no rows
  --   ("0%" for a ratio)
  part := '';
  FOR stat IN
    SELECT * FROM (VALUES
      (1, 'g', 'material/source model', 'n3',
       'SELECT coalesce(cardinality(m.materials), 0) AS v FROM "Tessaryn"."SourceModels" b'
       ' LEFT JOIN "Tessaryn"."SourceModelsMaterials" m USING (source_model_build_id)'),
      (2, 'g', 'geom instance/source model', 'n3',
       'SELECT (SELECT count(*) FROM "Tessaryn"."Geometries" g WHERE g.source_model_id = b.source_model_id) AS v'
       ' FROM "Tessaryn"."SourceModels" b'),
      (3, 'g', 'voxel/source model', 'n4',
       'SELECT coalesce(x.voxelcount, 0) AS v FROM "Tessaryn"."SourceModels" b'
       ' LEFT JOIN "TessarynGeneration"."SourceModelsVisiblers" x USING (source_model_id)'),
      (4, 'g', 'connexity group/source model', 'n4',
       'SELECT coalesce(cardinality(x.voxelgroups), 0) AS v FROM "Tessaryn"."SourceModels" b'
       ' LEFT JOIN "TessarynGeneration"."SourceModelsVisiblers" x USING (source_model_id)'),
      (5, 'g', 'voxel/geometric instances', 'n4',
       'SELECT coalesce(x.voxelcount, 0) AS v FROM "Tessaryn"."Geometries" g'
       ' LEFT JOIN "TessarynGeneration"."SourceModelsVisiblers" x USING (source_model_id)'),
      (6, 'g', 'sub geom/geom instance', 'n4',
       'SELECT s.sub_geometries_count AS v FROM "Tessaryn"."Geometries" g'
       ' JOIN "TessarynGeneration"."SourceModels" s USING (source_model_id)'),
      (7, 'g', 'sub geom/source model', 'n4',
       'SELECT s.sub_geometries_count AS v FROM "Tessaryn"."SourceModels" b'
       ' JOIN "TessarynGeneration"."SourceModels" s USING (source_model_id)'),
      (8, 'g', 'trl/geom instance (HD)', 'trl4',
       'SELECT b.icount AS v FROM "Tessaryn"."Geometries" g JOIN "Tessaryn"."SourceModels" b USING (source_model_id)'
       ' WHERE b.icount <> 0'),
      (9, 'g', 'trl/geom instance (LD)', 'n4',
       'SELECT b.lowdef_trlcount AS v FROM "Tessaryn"."Geometries" g'
       ' JOIN "Tessaryn"."SourceModels" b USING (source_model_id) WHERE b.lowdef_trlcount <> 0'),
      (10, 'g', 'trl/source model (HD)', 'trl4', 'SELECT icount AS v FROM "Tessaryn"."SourceModels"'),
      (11, 'g', 'trl/source model (LD)', 'n4',
       'SELECT lowdef_trlcount AS v FROM "Tessaryn"."SourceModels" WHERE lowdef_trlcount > 0'),
      (12, 'g', 'source model simplification ratio', 'ratio4',
       'SELECT lowdef_trlcount AS lo, icount AS hi FROM "Tessaryn"."SourceModels"'
       ' WHERE lowdef_trlcount > 0 AND icount > 0'),
      (13, 'g', 'geom instance simplification ratio', 'ratiot',
       'SELECT b.lowdef_trlcount AS lo, b.icount AS hi FROM "Tessaryn"."Geometries" g'
       ' JOIN "Tessaryn"."SourceModels" b USING (source_model_id) WHERE b.lowdef_trlcount <> 0 AND b.icount <> 0'),
      (14, 'g', 'removed trl/source model (by mirror)', 'trl4',
       'SELECT s.icountrm AS v FROM "Tessaryn"."SourceModels" b'
       ' JOIN "TessarynGeneration"."SourceModels" s USING (source_model_id)'),
      (15, 'g', 'source model mirroring time', 'time4',
       'SELECT s.mirroring_time AS v FROM "Tessaryn"."SourceModels" b'
       ' JOIN "TessarynGeneration"."SourceModels" s USING (source_model_id)'),
      (16, 'm', 'instance/part', 'n3',
       'SELECT count(*) AS v FROM "Metadata"."PartInstances" WHERE partid <> 0 GROUP BY partid'),
      (17, 'm', 'instance/geom instance', 'n3',
       'SELECT count(*) AS v FROM "Metadata"."PartInstancesLeaves" WHERE geometryinstanceid <> 0'
       ' GROUP BY geometryinstanceid'),
      (18, 'm', 'instance without geom instance', 'count',
       'SELECT 1 AS v FROM "Metadata"."PartInstancesLeaves" WHERE geometryinstanceid = 0'),
      (19, 'm', 'tree depth', 'n3', 'SELECT depth AS v FROM "Metadata"."PartInstances"'),
      (20, 'm', 'leaf tree depth', 'n3', 'SELECT depth AS v FROM "Metadata"."PartInstancesLeaves"'),
      (21, 'm', 'annotation/view', 'n3z',
       'SELECT sum(annotationcount) AS v FROM "Metadata"."AnnotationViews" GROUP BY annotationdocid'),
      (22, 'm', 'annotation view uncompressed size', 'size4z',
       'SELECT uncompressedsize AS v FROM "Metadata"."AnnotationViews"'),
      (23, 'm', 'annotation view compressed size', 'size4z',
       'SELECT coalesce(octet_length(viewdata), 0) AS v FROM "Metadata"."AnnotationViews"'),
      -- A view that announces no uncompressed bytes has no ratio.
      (24, 'm', 'annotation view compression ratio', 'pct3z',
       'SELECT 100.0 * coalesce(octet_length(viewdata), 0) / nullif(uncompressedsize, 0) AS v'
       ' FROM "Metadata"."AnnotationViews"'),
      (25, 'm', 'view/type', 'n3z', 'SELECT count(*) AS v FROM "Metadata"."AnnotationViews" GROUP BY typeid'),
      (26, 'm', 'annotation/type', 'n3z',
       'SELECT sum(annotationcount) AS v FROM "Metadata"."AnnotationViews" GROUP BY typeid'),
      (27, 'm', 'raster size', 'size3z', 'SELECT octet_length(rasterdata) AS v FROM "Metadata"."Rasters"'),
      (28, 'm', 'attached document / instance', 'n3z',
       'SELECT count(*) AS v FROM "Metadata"."PartInstances2AttachedDocuments" GROUP BY instanceid')
    ) AS s(position, section, key, kind, source) ORDER BY position
  LOOP
    IF stat.kind IN ('ratio4', 'ratiot') THEN
      EXECUTE 'SELECT min(v), avg(v), max(v), 100 * sum(lo) / nullif(sum(hi) / 3.0, 0)'
              ' FROM (SELECT lo, hi, 100 * lo / (hi / 3.0) AS v FROM (' || stat.source || ') AS r) AS q'
        INTO mn, av, mx, tt;
    ELSIF stat.kind = 'count' THEN
      EXECUTE 'SELECT NULL, NULL, NULL, count(*) FROM (' || stat.source || ') AS q' INTO mn, av, mx, tt;
    ELSE
      EXECUTE 'SELECT min(v), avg(v), max(v), sum(v) FROM (' || stat.source || ') AS q' INTO mn, av, mx, tt;
    END IF;
    IF stat.kind IN ('n3z', 'size3z', 'size4z') THEN
      mn := coalesce(mn, 0);
      av := coalesce(av, 0);
      mx := coalesce(mx, 0);
      tt := coalesce(tt, 0);
    END IF;
    IF stat.kind IN ('size3z', 'size4z') THEN
      av := round(av);  -- whole bytes
    END IF;
    IF stat.kind = 'trl4' THEN
      mn := trunc(mn / 3);
      av := av / 3;
      mx := trunc(mx / 3);
      tt := trunc(tt / 3);
    END IF;
    IF stat.position = 16 THEN
      report := report || ',"stats":{' || part || '}}';
      part := '';
    END IF;
    part := part || CASE WHEN part = '' THEN '' ELSE ',' END || to_json(stat.key)::text || ':' ||
      CASE stat.kind
        WHEN 'ratio4' THEN
          '{"min":' || coalesce(to_json(trunc(mn, 3) || '%')::text, 'null')
          || ',"avg":' || coalesce(to_json(trunc(av, 3) || '%')::text, 'null')
          || ',"max":' || coalesce(to_json(trunc(mx, 3) || '%')::text, 'null')
          || ',"total":' || coalesce(to_json(trunc(tt, 3) || '%')::text, 'null') || '}'
        WHEN 'ratiot' THEN
          '{"total":' || coalesce(to_json(trunc(tt, 3) || '%')::text, 'null') || '}'
        WHEN 'time4' THEN
          '{"min":' || coalesce(to_json(to_char(make_interval(secs => round(mn) / 1000), 'HH24"h" MI"m" SS"s" MS"ms"'))::text, 'null')
          || ',"avg":' || coalesce(to_json(to_char(make_interval(secs => round(av) / 1000), 'HH24"h" MI"m" SS"s" MS"ms"'))::text, 'null')
          || ',"max":' || coalesce(to_json(to_char(make_interval(secs => round(mx) / 1000), 'HH24"h" MI"m" SS"s" MS"ms"'))::text, 'null')
          || ',"total":' || coalesce(to_json(to_char(make_interval(secs => round(tt) / 1000), 'HH24"h" MI"m" SS"s" MS"ms"'))::text, 'null')
          || '}'
        WHEN 'count' THEN '{"total":' || tt || '}'
        WHEN 'size3z' THEN
          '{"min":' || to_json(pg_size_pretty(mn)) || ',"avg":' || to_json(pg_size_pretty(av))
          || ',"max":' || to_json(pg_size_pretty(mx)) || '}'
        WHEN 'size4z' THEN
          '{"min":' || to_json(pg_size_pretty(mn)) || ',"avg":' || to_json(pg_size_pretty(av))
          || ',"max":' || to_json(pg_size_pretty(mx)) || ',"total":' || to_json(pg_size_pretty(tt)) || '}'
        WHEN 'pct3z' THEN
          '{"min":' || to_json(coalesce(trunc(mn, 1)::text, '0') || '%')
          || ',"avg":' || to_json(coalesce(trunc(av, 1)::text, '0') || '%')
          || ',"max":' || to_json(coalesce(trunc(mx, 1)::text, '0') || '%') || '}'
        ELSE
          '{"min":' || coalesce(trim_scale(mn)::text, 'null') || ',"avg":' || coalesce(trim_scale(av)::text, 'null')
          || ',"max":' || coalesce(trim_scale(mx)::text, 'null')
          || CASE WHEN stat.kind IN ('n4', 'trl4') THEN ',"total":' || coalesce(trim_scale(tt)::text, 'null') ELSE '' END
          || '}'
      END;
  END LOOP;
  report := report || ',"metadata":{"stats":{' || part || '}';

  SELECT count(*), "MetadataGeneration".count_set_bits(statusbitfield::int4 & 65535)
    INTO nodecount, nodebits FROM "Metadata"."PartInstancesNodes";
  SELECT count(*), "MetadataGeneration".count_set_bits(statusbitfield::int4 & 65535)
    INTO leafcount, leafbits FROM "Metadata"."PartInstancesLeaves";
  part := '';
  IF nodecount > 0 AND leafcount > 0 THEN
    SELECT string_agg(to_json(bitnames[k])::text || ':{"nodes count":"' || nodebits[k]
                      || '", "nodes percent":"' || round(nodebits[k] * 100.0 / nodecount, 1)
                      || '%","leaves count":"' || leafbits[k]
                      || '", "leaves percent":"' || round(leafbits[k] * 100.0 / leafcount, 1) || '%"}',
                      ',' ORDER BY k)
      INTO part FROM generate_series(1, 8) AS k;
  END IF;
  report := report || ',"status bits":{' || part || '}}';

  -- Relation kinds by name descending, relations by schema and name, in byte order.
  SELECT coalesce(string_agg(to_json(kind)::text || ':{' || members || '}', ',' ORDER BY kind COLLATE "C" DESC), '')
    INTO part
    FROM (SELECT kind,
                 string_agg(to_json(nspname || '.' || relname)::text || ':' ||
                            CASE WHEN kind = 'table' THEN
                              '{"datasize":' || to_json(pg_size_pretty(pg_relation_size(oid)))
                              || ',"indexsize":' || to_json(pg_size_pretty(pg_indexes_size(oid)))
                              || ',"totalsize":' || to_json(pg_size_pretty(pg_total_relation_size(oid))) || '}'
                            ELSE to_json(pg_size_pretty(pg_relation_size(oid)))::text END,
                            ',' ORDER BY nspname COLLATE "C", relname COLLATE "C") AS members
            FROM (SELECT c.oid, n.nspname::text AS nspname, c.relname::text AS relname,
                         CASE c.relkind WHEN 'r' THEN 'table' WHEN 'v' THEN 'view' WHEN 'i' THEN 'index'
                                        WHEN 'S' THEN 'sequence' ELSE 'special' END AS kind
                    FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                   WHERE n.nspname IN ('Tessaryn', 'Metadata')) AS relations
           GROUP BY kind) AS kinds;
  report := report || ',"dbobjsize":{' || part || '}}';
  RETURN report;
END $$;

-- The report JSON and the two repartitions as the files the generation engine writes.
CREATE FUNCTION "MetadataGeneration".generateStatisticFiles() RETURNS TABLE (rfilename text, rfilecontent text)
LANGUAGE plpgsql AS $$
BEGIN
  rfilename := 'stats.json';
  rfilecontent := "MetadataGeneration".generateStatistics();
  RETURN NEXT;
  rfilename := 'instanceid_per_partid.csv';
  SELECT string_agg(r.rvalue, E'\n' ORDER BY r.position) INTO rfilecontent
    FROM "MetadataGeneration".computeIdRepartition('instanceid', 'partid', '"Metadata"."PartInstances"', '', ';')
         WITH ORDINALITY AS r(rvalue, position);
  RETURN NEXT;
  rfilename := 'instanceid_per_geometryinstanceid.csv';
  SELECT string_agg(r.rvalue, E'\n' ORDER BY r.position) INTO rfilecontent
    FROM "MetadataGeneration".computeIdRepartition('instanceid', 'geometryinstanceid',
                                                   '"Metadata"."PartInstancesLeaves"', 'geometryinstanceid <> 0', ';')
         WITH ORDINALITY AS r(rvalue, position);
  RETURN NEXT;
END $$;
