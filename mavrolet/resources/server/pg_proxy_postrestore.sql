-- Build database, after the restore of its "Metadata" and "Tessaryn" schemas: the
-- functions of "Metadata", the conf store "Metadata"."Confs", the rights and the
-- build role. One text, run as one query: no transaction commands, no psql
-- meta-commands. Sections in this order: the query functions (identity cards,
-- geometries, session filters, which may name "Confs" before it exists), the conf
-- store, the conf functions and conf contexts, build properties and foreign tables,
-- rights, build role.
--
-- Every function is dropped by name and argument types and created again, so that a
-- copy that came with the dump is replaced. All are PL/pgSQL (names resolve when they
-- run) and run with their caller's rights.

-- === Identity cards and geometries ===================================================

-- The instance and its ancestors. An instance with leaves finds them by its leaf
-- interval (every ancestor's interval holds it, at a smaller depth), which lets the
-- planner start from the instances. An instance without a leaf below it has the
-- interval (0, 0), which says nothing about where it sits: its ancestors are found
-- through its parents instead.
DROP FUNCTION IF EXISTS "Metadata".getInstanceChain(int4);
CREATE FUNCTION "Metadata".getInstanceChain(piid int4)
RETURNS TABLE (rinstanceid integer, rparentid integer, rpartid integer, rlinkid integer, rdepth smallint,
               rstatusbitfield smallint, rsubleafmin integer, rsubleafmax integer)
LANGUAGE plpgsql AS $$
DECLARE
  lsubleafmin integer;
  lsubleafmax integer;
  ldepth smallint;
BEGIN
  SELECT i.subleafmin, i.subleafmax, i.depth INTO lsubleafmin, lsubleafmax, ldepth
    FROM "Metadata"."PartInstances" i WHERE i.instanceid = piid;
  IF NOT FOUND THEN
    RETURN;
  END IF;
  IF lsubleafmin > 0 THEN
    RETURN QUERY
      SELECT i.instanceid, i.parentid, i.partid, i.linkid, i.depth, i.statusbitfield, i.subleafmin, i.subleafmax
        FROM "Metadata"."PartInstances" i
       WHERE i.subleafmin <= lsubleafmin AND i.subleafmax >= lsubleafmax AND i.depth <= ldepth;
  ELSE
    -- Depths fall towards the root, so a damaged parent chain cannot loop.
    RETURN QUERY
      WITH RECURSIVE chain AS (
        SELECT i.instanceid, i.parentid, i.partid, i.linkid, i.depth, i.statusbitfield, i.subleafmin, i.subleafmax
          FROM "Metadata"."PartInstances" i WHERE i.instanceid = piid
        UNION ALL
        SELECT p.instanceid, p.parentid, p.partid, p.linkid, p.depth, p.statusbitfield, p.subleafmin, p.subleafmax
          FROM "Metadata"."PartInstances" p JOIN chain c ON p.instanceid = c.parentid AND p.depth < c.depth
      )
      SELECT * FROM chain;
  END IF;
END $$;

-- The leaves below a set of instances (nodes or leaves) given as a range array of
-- their ids, as a range array.
DROP FUNCTION IF EXISTS "Metadata".getLeavesOfInstances(int4[]);
CREATE FUNCTION "Metadata".getLeavesOfInstances(pinstances int4[]) RETURNS int4[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
            FROM "Metadata"."PartInstances" i
           WHERE pinstances ^@> i.instanceid AND i.subleafmin > 0);
END $$;

-- The geometry instance ids of a set of leaves (a range array), as a mix array; the
-- leaves without geometry give the id 0. NULL leaves are no leaves.
DROP FUNCTION IF EXISTS "Metadata".getGeometryMixOfLeaves(int4[]);
CREATE FUNCTION "Metadata".getGeometryMixOfLeaves(pleaves int4[]) RETURNS int4[] LANGUAGE plpgsql AS $$
DECLARE
  lbound integer;
BEGIN
  SELECT max(l.geometryinstanceid) + 1 INTO lbound FROM "Metadata"."PartInstancesLeaves" l;
  RETURN (SELECT zq_int4tomixarray_agg_optimized(l.geometryinstanceid, lbound)
            FROM "Metadata"."PartInstancesLeaves" l
           WHERE coalesce(pleaves, '{}') ^@> l.instanceid);
END $$;

-- The part metadata documents of some parts, with every part that shares one of them.
DROP FUNCTION IF EXISTS "Metadata".getidcardsfrompartids(integer[]);
CREATE FUNCTION "Metadata".getidcardsfrompartids(ppartid integer[])
RETURNS TABLE (rpartid integer, rpartmd bytea, rpartmddocid text) LANGUAGE plpgsql AS $$
DECLARE
  ldocids text[];
BEGIN
  SELECT array_agg(DISTINCT p.docid) FILTER (WHERE length(p.docid) > 0) INTO ldocids
    FROM "Metadata"."Parts" p WHERE p.partid = ANY (ppartid);
  IF NOT EXISTS (SELECT 1 FROM "Metadata"."Parts" p WHERE p.partid = ANY (ppartid)) THEN
    RAISE EXCEPTION 'No part found for the ids %', ppartid;
  END IF;
  RETURN QUERY
    SELECT p.partid, e.doccontent, e.docid
      FROM "Metadata".elasticsearch e
      JOIN "Metadata"."Parts" p ON p.docid = e.docid
     WHERE e.doctype = 'partmetadata' AND e.docid = ANY (ldocids)
     ORDER BY p.partid;
END $$;

-- The identity card of an instance: one row per instance from the root down to it.
-- Its temporary tables belong to the caller's transaction (TEMPORARY right needed).
DROP FUNCTION IF EXISTS "Metadata".getCompleteIdCardFromPartInstanceId(integer, boolean);
CREATE FUNCTION "Metadata".getCompleteIdCardFromPartInstanceId(pinstanceid integer, pgetannotview boolean)
RETURNS TABLE (rInstanceId integer, rDepth smallint, rPartMd bytea, rLinkMd bytea, rPartMdId text, rLinkMdId text,
               rStatusBitField int2, rAnnotViewIds int4[], rAnnoViewNames text[], rAnnotsCount int4[],
               rAnnotsType int4[], rAnnotsRasters text[], rIsInstanceLeaf boolean, rAttachedDocs bytea[])
LANGUAGE plpgsql AS $$
DECLARE
  lisleaf boolean;
  lpartdocs text[];
  llinknames text[];
  lattacheddocs text[];
BEGIN
  SELECT i.subleafmin = pinstanceid AND i.subleafmax = pinstanceid INTO lisleaf
    FROM "Metadata"."PartInstances" i WHERE i.instanceid = pinstanceid;

  -- Named in pg_temp: the caller's search path may start with a session schema.
  DROP TABLE IF EXISTS pg_temp.instanceinfo;
  CREATE TEMPORARY TABLE instanceinfo ON COMMIT DROP AS
    SELECT c.rinstanceid AS instanceid, c.rpartid AS partid, c.rlinkid AS linkid, c.rdepth AS depth,
           c.rstatusbitfield AS statusbitfield, c.rsubleafmin AS subleafmin, c.rsubleafmax AS subleafmax
      FROM "Metadata".getInstanceChain(pinstanceid) c;

  DROP TABLE IF EXISTS pg_temp.allinfo;
  CREATE TEMPORARY TABLE allinfo ON COMMIT DROP AS
    SELECT i.instanceid, i.partid, i.depth, i.statusbitfield, p.docid, l.linkname, a.attacheddocname
      FROM pg_temp.instanceinfo i
      LEFT JOIN "Metadata"."Parts" p ON p.partid = i.partid
      LEFT JOIN "Metadata"."Links" l ON l.linkid = i.linkid
      LEFT JOIN "Metadata"."PartInstances2AttachedDocuments" pa ON pa.instanceid = i.instanceid
      LEFT JOIN "Metadata"."AttachedDocuments" a ON a.attacheddocid = pa.attacheddocid
     ORDER BY i.depth;

  SELECT array_agg(DISTINCT a.docid) FILTER (WHERE length(a.docid) > 0),
         array_agg(DISTINCT a.linkname) FILTER (WHERE length(a.linkname) > 0),
         array_agg(DISTINCT a.attacheddocname) FILTER (WHERE length(a.attacheddocname) > 0)
    INTO lpartdocs, llinknames, lattacheddocs
    FROM pg_temp.allinfo a;

  RETURN QUERY
    WITH partmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'partmetadata' AND e.docid = ANY (lpartdocs)
    ), linkmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'linkmetadata' AND e.docid = ANY (llinknames)
    ), attachedmd AS (
      SELECT e.docid, e.doccontent FROM "Metadata".elasticsearch e
       WHERE e.doctype = 'attacheddocument' AND e.docid = ANY (lattacheddocs)
    ), perinstance AS (
      SELECT a.instanceid, a.partid, a.depth, a.statusbitfield, a.docid, a.linkname,
             coalesce(array_agg(d.doccontent ORDER BY a.attacheddocname) FILTER (WHERE d.doccontent IS NOT NULL),
                      '{}') AS attached
        FROM pg_temp.allinfo a
        LEFT JOIN attachedmd d ON d.docid = a.attacheddocname
       GROUP BY a.instanceid, a.partid, a.depth, a.statusbitfield, a.docid, a.linkname
    )
    SELECT n.instanceid, n.depth, pm.doccontent, lm.doccontent, n.docid, n.linkname, n.statusbitfield,
           v.viewids, v.viewnames, v.counts, v.types, v.rasters, lisleaf, n.attached
      FROM perinstance n
      LEFT JOIN partmd pm ON pm.docid = n.docid
      LEFT JOIN linkmd lm ON lm.docid = n.linkname
      -- Arrays of arrays cannot be gathered: each raster list goes as its text.
      LEFT JOIN LATERAL (
        SELECT array_agg(av.annotationviewid ORDER BY av.annotationviewid) AS viewids,
               array_agg(av.viewname ORDER BY av.annotationviewid) AS viewnames,
               array_agg(av.annotationcount ORDER BY av.annotationviewid) AS counts,
               array_agg(vt.typeid ORDER BY av.annotationviewid) AS types,
               array_agg(av.usedrasters::text ORDER BY av.annotationviewid) AS rasters
          FROM "Metadata"."AnnotationDoc2Part" ad
          JOIN "Metadata"."AnnotationViews" av ON av.annotationdocid = ad.annotationdocid
          LEFT JOIN "Metadata"."AnnotationViewTypes" vt ON vt.typeid = av.typeid
         WHERE pgetannotview AND (n.statusbitfield & 256) <> 0 AND ad.partid = n.partid
      ) v ON true
     ORDER BY n.depth;
END $$;

-- The identity cards of several instances, in the order of the list, each row led by
-- the id it belongs to.
DROP FUNCTION IF EXISTS "Metadata".getCompleteIdCardFromPartInstanceIds(integer[], boolean);
CREATE FUNCTION "Metadata".getCompleteIdCardFromPartInstanceIds(pinstanceid integer[], pgetannotview boolean)
RETURNS TABLE (rInstanceGrpId integer, rInstanceId integer, rDepth smallint, rPartMd bytea, rLinkMd bytea,
               rPartMdId text, rLinkMdId text, rStatusBitField int2, rAnnotViewIds int4[], rAnnoViewNames text[],
               rAnnotsCount int4[], rAnnotsType int4[], rAnnotsRasters text[], rIsInstanceLeaf boolean,
               rAttachedDocs bytea[])
LANGUAGE plpgsql AS $$
DECLARE
  lid integer;
BEGIN
  FOREACH lid IN ARRAY coalesce(pinstanceid, '{}') LOOP
    RETURN QUERY SELECT lid, c.* FROM "Metadata".getCompleteIdCardFromPartInstanceId(lid, pgetannotview) c;
  END LOOP;
END $$;

-- The geometry instance ids below every instance of a part, as a mix array.
DROP FUNCTION IF EXISTS "Metadata".getGeometryInstanceIdsMixArrayFromPartId(integer);
CREATE FUNCTION "Metadata".getGeometryInstanceIdsMixArrayFromPartId(pPartId integer) RETURNS integer[]
LANGUAGE plpgsql AS $$
BEGIN
  RETURN "Metadata".getGeometryMixOfLeaves(
    (SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin)
       FROM "Metadata"."PartInstances" i WHERE i.partid = pPartId AND i.subleafmin > 0));
END $$;

-- The geometry instance ids below a set of instances given as a mix array of their ids.
DROP FUNCTION IF EXISTS "Metadata".getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray(integer[]);
CREATE FUNCTION "Metadata".getGeometryInstanceIdsMixArrayFromPartInstanceIdMixArray(pPartInstanceIds integer[])
RETURNS integer[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN "Metadata".getGeometryMixOfLeaves("Metadata".getLeavesOfInstances(zq_mix2range_int4(pPartInstanceIds)));
END $$;

-- The transforms from the root's child down to the instance, one per depth; a missing
-- transform row keeps its place as NULL.
DROP FUNCTION IF EXISTS "Metadata".getXFormOfInstance(int4);
CREATE FUNCTION "Metadata".getXFormOfInstance(piid int4) RETURNS bytea[] LANGUAGE plpgsql AS $$
BEGIN
  RETURN (SELECT coalesce(array_agg(x.xform ORDER BY c.rdepth), '{}')
            FROM "Metadata".getInstanceChain(piid) c
            LEFT JOIN "Metadata"."PartInstances" parent ON parent.instanceid = c.rparentid
            LEFT JOIN "Metadata"."PartsChildsXform" x ON x.partid = parent.partid AND x.linkid = c.rlinkid
           WHERE c.rdepth > 0);
END $$;

-- === Conf store ======================================================================

-- A "Confs" that came with the dump does not survive: the publication fills this one.
DROP TABLE IF EXISTS "Metadata"."Confs";
CREATE TABLE "Metadata"."Confs" (
  confid text NOT NULL PRIMARY KEY,
  json text NOT NULL,
  query text NOT NULL,
  -- The leaves the conf keeps, as a range array; NULL while not computed.
  partinstancesleavesrangecache integer[],
  cachetimestamp timestamp,
  -- The empty id is kept for internal use.
  CONSTRAINT "Confs_confid_length" CHECK (length(confid) > 0)
);

-- === Conf functions ==================================================================

-- Points the unqualified "Confs" of the rest of the transaction at the selected
-- store: "Metadata", or the schema of a client session, "UserData_" + the session id
-- in its braced lower-case form. Anything else names no schema and raises. The path
-- outlives the calling function until the end of the transaction, as the callers
-- expect; the session schema belongs to the client's login, so later unqualified
-- names of that transaction may reach its objects (with the caller's rights only).
DROP FUNCTION IF EXISTS "Metadata".confs_selectschema(text);
CREATE FUNCTION "Metadata".confs_selectschema(pSchema text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
  IF pSchema SIMILAR TO '\{[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}\}' THEN
    PERFORM set_config('search_path', '"UserData_' || pSchema || '", public', true);
  ELSIF pSchema = 'Metadata' THEN
    PERFORM set_config('search_path', '"Metadata", public', true);
  ELSE
    RAISE EXCEPTION 'Sql injection detected';
  END IF;
END $$;

-- Stores a compiled conf. An unchanged row keeps its cache; a changed one is replaced
-- by a row without cache. A failure to compute the cache is not the caller's: the row
-- stays, without cache.
DROP FUNCTION IF EXISTS "Metadata".confs_createOrUpdate(text, text, text, text, boolean, boolean);
CREATE FUNCTION "Metadata".confs_createOrUpdate(pSchema text, pConfId text, pelasticquery text, pjsoncontent text,
                                                pUpdateCache boolean, pForceCacheUpdate boolean)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  stored record;
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  SELECT json, query INTO stored FROM "Confs" WHERE confid = pConfId;
  IF NOT FOUND THEN
    INSERT INTO "Confs" (confid, json, query) VALUES (pConfId, pjsoncontent, pelasticquery);
  ELSIF stored.json IS DISTINCT FROM pjsoncontent OR stored.query IS DISTINCT FROM pelasticquery THEN
    DELETE FROM "Confs" WHERE confid = pConfId;
    INSERT INTO "Confs" (confid, json, query) VALUES (pConfId, pjsoncontent, pelasticquery);
  END IF;
  IF pUpdateCache THEN
    BEGIN
      PERFORM "Metadata".confs_updateCache(pSchema, pConfId, pForceCacheUpdate);
    EXCEPTION WHEN others THEN
      NULL;
    END;
  END IF;
  RETURN true;
END $$;

DROP FUNCTION IF EXISTS "Metadata".confs_invalidate(text, text);
CREATE FUNCTION "Metadata".confs_invalidate(pSchema text, pConfId text) RETURNS boolean LANGUAGE plpgsql AS $$
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  UPDATE "Confs" SET cachetimestamp = NULL, partinstancesleavesrangecache = NULL WHERE confid = pConfId;
  RETURN true;
END $$;

-- The leaves a conf keeps: all leaves but those below an instance made through a link
-- whose metadata document the conf's query selects. False when there is no such conf.
DROP FUNCTION IF EXISTS "Metadata".confs_updateCache(text, text, boolean);
CREATE FUNCTION "Metadata".confs_updateCache(pSchema text, pConfId text, pForceUpdate boolean)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  confquery text;
  firstleaf integer;
  lastleaf integer;
  allleaves integer[];
  rejected integer[];
BEGIN
  PERFORM "Metadata".confs_selectschema(pSchema);
  IF pForceUpdate IS NOT TRUE THEN
    PERFORM 1 FROM "Confs" WHERE confid = pConfId AND partinstancesleavesrangecache IS NOT NULL;
    IF FOUND THEN RETURN true; END IF;
  END IF;
  SELECT query INTO confquery FROM "Confs" WHERE confid = pConfId;
  IF NOT FOUND THEN RETURN false; END IF;

  -- A build without leaves keeps the empty set, not an interval of NULLs.
  SELECT min(instanceid), max(instanceid) INTO firstleaf, lastleaf FROM "Metadata"."PartInstancesLeaves";
  allleaves := CASE WHEN firstleaf IS NULL THEN '{}'::integer[] ELSE ARRAY[firstleaf, lastleaf] END;

  -- Instances without a leaf below them (subleafmin 0) and rows naming no link
  -- document (an empty linkname) reject nothing.
  SELECT zq_int4range_agg(i.subleafmin, i.subleafmax ORDER BY i.subleafmin) INTO rejected
    FROM "Metadata".elasticsearchscroll e
    JOIN "Metadata"."Links" l ON l.linkname = e.docid
    JOIN "Metadata"."PartInstances" i ON i.linkid = l.linkid
   WHERE e.query = confquery AND e.doctype = 'linkmetadata' AND e.sourcefilter = 'false'
     AND length(l.linkname) > 0 AND i.subleafmin > 0;

  UPDATE "Confs"
     SET partinstancesleavesrangecache = zq_int4range_exclusion(allleaves, rejected),
         cachetimestamp = transaction_timestamp()
   WHERE confid = pConfId;
  RETURN true;
END $$;

-- === Conf contexts ===================================================================

-- === Build properties, comment and foreign tables ====================================

-- The build properties as one JSON object without blanks, in byte order of their
-- names, every value a JSON string.
DROP FUNCTION IF EXISTS "Metadata".getBuildPropertiesAsJson();
CREATE FUNCTION "Metadata".getBuildPropertiesAsJson() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  properties text;
BEGIN
  SELECT '{' || coalesce(string_agg(to_json(property_name)::text || ':' || to_json(property_value)::text, ','
                                    ORDER BY property_name COLLATE "C"), '') || '}'
    INTO properties
    FROM "Tessaryn"."BuildProperties";
  RETURN properties;
END $$;

-- Sets the build properties as the comment of this database (the build comment) and
-- returns them. The caller must own the database.
DROP FUNCTION IF EXISTS "Metadata".generateDbComment();
CREATE FUNCTION "Metadata".generateDbComment() RETURNS text LANGUAGE plpgsql AS $$
DECLARE
  comment text := "Metadata".getBuildPropertiesAsJson();
BEGIN
  EXECUTE format('COMMENT ON DATABASE %I IS %L', current_database(), comment);
  RETURN comment;
END $$;

-- The foreign tables towards the build's search index; the search server runs on the
-- machine of the database server.
DROP FUNCTION IF EXISTS "Metadata".createForeignDataWrapper(text, int2);
CREATE FUNCTION "Metadata".createForeignDataWrapper(pIndexName text, pelasticport int2)
RETURNS boolean LANGUAGE plpgsql AS $$
DECLARE
  common text;
BEGIN
  IF pIndexName IS NULL OR length(pIndexName) = 0 THEN
    RAISE EXCEPTION 'Elasticsearch index could not be empty';
  END IF;
  common := format('address %L, port %L, indexlist %L', '127.0.0.1', pelasticport::text, pIndexName);

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearch;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearch (docid text, doccontent bytea, score real, query text,'
          ' doctype text, sourcefilter text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearch'', batchsize ''5000'', compressionlevel ''9'', fullerrormsg ''false'')';
  GRANT SELECT ON "Metadata".elasticsearch TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchscroll;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchscroll (docid text, doccontent bytea, score real,'
          ' query text, doctype text, sourcefilter text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearchscroll'', batchsize ''500'', compressionlevel ''9'','
          ' scrolltimeout ''2m'', fullerrormsg ''false'')';
  GRANT SELECT ON "Metadata".elasticsearchscroll TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchsettings;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchsettings (result text) SERVER morvantapgfdwserver'
          ' OPTIONS (' || common || ', connectortype ''elasticsearchsettings'')';
  GRANT SELECT ON "Metadata".elasticsearchsettings TO directoryusers;

  DROP FOREIGN TABLE IF EXISTS "Metadata".elasticsearchtermagg;
  EXECUTE 'CREATE FOREIGN TABLE "Metadata".elasticsearchtermagg (attrname text, attrterms bytea, termcount int,'
          ' maxtermcount int, filterquery text) SERVER morvantapgfdwserver OPTIONS (' || common ||
          ', connectortype ''elasticsearchtermagg'', compressionlevel ''9'', defaultmaxtermcount ''1000'')';
  GRANT SELECT ON "Metadata".elasticsearchtermagg TO directoryusers;
  RETURN true;
END $$;

-- === Rights ==========================================================================

REVOKE ALL ON SCHEMA "Metadata" FROM public;
GRANT USAGE ON SCHEMA "Metadata" TO directoryusers;
GRANT SELECT ON ALL TABLES IN SCHEMA "Metadata" TO directoryusers;
GRANT REFERENCES (partid) ON "Metadata"."Parts" TO directoryusers;
GRANT REFERENCES (instanceid) ON "Metadata"."PartInstances" TO directoryusers;
REVOKE ALL ON SCHEMA "Tessaryn" FROM public;
GRANT USAGE ON SCHEMA "Tessaryn" TO directoryusers;
GRANT SELECT ON ALL TABLES IN SCHEMA "Tessaryn" TO directoryusers;

-- === Build role ======================================================================

-- "build_usr_" + the database name: no login of its own, CONNECT and TEMPORARY here.
-- A role left by an earlier run loses its rights on this database first, so that it
-- can be dropped and the script run again.
DO $$
DECLARE
  buildrole text := 'build_usr_' || current_database();
BEGIN
  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = buildrole) THEN
    EXECUTE format('REVOKE ALL ON DATABASE %I FROM %I', current_database(), buildrole);
    EXECUTE format('DROP ROLE %I', buildrole);
  END IF;
  EXECUTE format('CREATE ROLE %I NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION INHERIT', buildrole);
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO %I', current_database(), buildrole);
  EXECUTE format('GRANT TEMPORARY ON DATABASE %I TO %I', current_database(), buildrole);
END $$;
