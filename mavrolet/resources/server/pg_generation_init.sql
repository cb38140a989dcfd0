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
