-- Generation database, third script: the version of the generation schemas.
CREATE TABLE "MetadataGeneration"."Version" (
  rowid int4 NOT NULL DEFAULT 1 PRIMARY KEY,
  major int4 NOT NULL,
  minor int4 NOT NULL,
  CONSTRAINT "Version_rowid" CHECK (rowid = 1),
  CONSTRAINT "Version_major" CHECK (major > 0),
  CONSTRAINT "Version_minor" CHECK (minor >= 0)
);
INSERT INTO "MetadataGeneration"."Version" (rowid, major, minor) VALUES (1, 4, 0);
