-- Version of the directory schema; runs right after the directory init script, on
-- the same database.
CREATE TABLE "Directory"."Version" (
  rowid int4 NOT NULL DEFAULT 1 PRIMARY KEY,
  major int4 NOT NULL,
  minor int4 NOT NULL,
  CONSTRAINT "Version_rowid" CHECK (rowid = 1),
  CONSTRAINT "Version_major" CHECK (major > 0),
  CONSTRAINT "Version_minor" CHECK (minor >= 0)
);
INSERT INTO "Directory"."Version" (major, minor) VALUES (5, 0);
