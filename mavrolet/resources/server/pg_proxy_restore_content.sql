-- Build database, after its post-restore script and before what the restore login
-- (marker 1, a quoted literal) made is handed to the database's owner: the objects a
-- build does not hold, one row each. A build holds the schemas "Metadata" and
-- "Tessaryn" with tables, their indexes, sequences, defaults and constraints, and
-- what the post-restore script adds. Anything else the login made could hold code or
-- read with its owner's rights once handed over (functions, types, operators, views,
-- triggers, rules, policies, extensions, ...). Only the system's schema is on the
-- search path: the login may have made objects in the build's schemas.
SET search_path = pg_catalog, pg_temp;
WITH restorer AS (
  SELECT oid FROM pg_roles WHERE rolname = %1
), buildschemas AS (
  SELECT oid FROM pg_namespace WHERE nspname IN ('Metadata', 'Tessaryn')
), restoredrelations AS (
  SELECT oid FROM pg_class WHERE relowner IN (SELECT oid FROM restorer)
)
SELECT pg_describe_object(d.classid, d.objid, 0)
  FROM pg_shdepend d
 WHERE d.refclassid = 'pg_authid'::regclass AND d.refobjid IN (SELECT oid FROM restorer) AND d.deptype = 'o'
   AND d.dbid = (SELECT oid FROM pg_database WHERE datname = current_database())
   AND NOT (d.classid = 'pg_namespace'::regclass AND d.objid IN (SELECT oid FROM buildschemas))
   AND NOT (d.classid = 'pg_class'::regclass
            AND EXISTS (SELECT 1 FROM pg_class c
                         WHERE c.oid = d.objid AND c.relnamespace IN (SELECT oid FROM buildschemas)
                           AND c.relkind IN ('r', 'p', 'i', 'I', 'S')))
UNION ALL
SELECT pg_describe_object('pg_trigger'::regclass, t.oid, 0)
  FROM pg_trigger t WHERE t.tgrelid IN (SELECT oid FROM restoredrelations) AND NOT t.tgisinternal
UNION ALL
SELECT pg_describe_object('pg_rewrite'::regclass, w.oid, 0)
  FROM pg_rewrite w WHERE w.ev_class IN (SELECT oid FROM restoredrelations)
UNION ALL
SELECT pg_describe_object('pg_policy'::regclass, p.oid, 0)
  FROM pg_policy p WHERE p.polrelid IN (SELECT oid FROM restoredrelations)
 LIMIT 10;
