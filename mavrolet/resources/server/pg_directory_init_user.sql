-- Front-end group, first front-end user and rights of the directory database.
--
-- Runs after the init and version scripts, together with the block that makes the
-- front end's login role, as one text: a failure leaves nothing of either. The
-- creator fills in the login and the password digest of the first front-end user
-- as quoted literals; no other percent-digit text may appear in this file, as the
-- filling scans all of it.
--
-- The group is a role of the whole cluster: dropping it takes the membership away
-- from every login role of the front end, and only the one the creator names is
-- granted it again.
DROP ROLE IF EXISTS directoryfrontendgroup;
CREATE ROLE directoryfrontendgroup NOLOGIN NOSUPERUSER INHERIT NOCREATEDB NOCREATEROLE NOREPLICATION;

INSERT INTO "Directory"."FrontEndUsers" (login, password) VALUES (%1, %2);

GRANT CONNECT ON DATABASE "MorvantaDirectory" TO directoryfrontendgroup;

-- The front end works on the tables themselves, private ones included.
REVOKE ALL ON SCHEMA "Directory" FROM public;
GRANT USAGE ON SCHEMA "Directory" TO directoryfrontendgroup;
GRANT ALL ON ALL TABLES IN SCHEMA "Directory" TO directoryfrontendgroup;
GRANT ALL ON ALL SEQUENCES IN SCHEMA "Directory" TO directoryfrontendgroup;

REVOKE ALL ON SCHEMA "DirectoryPrivate" FROM public;
GRANT USAGE ON SCHEMA "DirectoryPrivate" TO directoryfrontendgroup;
GRANT ALL ON ALL TABLES IN SCHEMA "DirectoryPrivate" TO directoryfrontendgroup;
GRANT ALL ON ALL SEQUENCES IN SCHEMA "DirectoryPrivate" TO directoryfrontendgroup;

-- Logs are read and appended to, never rewritten.
REVOKE ALL ON SCHEMA "DirectoryLogs" FROM public;
GRANT USAGE ON SCHEMA "DirectoryLogs" TO directoryfrontendgroup;
GRANT SELECT, INSERT ON ALL TABLES IN SCHEMA "DirectoryLogs" TO directoryfrontendgroup;
GRANT ALL ON ALL SEQUENCES IN SCHEMA "DirectoryLogs" TO directoryfrontendgroup;
