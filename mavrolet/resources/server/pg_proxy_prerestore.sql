-- Build database, before the restore of its dump: the extensions at the versions the
-- build's functions are written for, and the foreign server towards the search
-- index. One text, run as one query: no transaction commands, no psql meta-commands.
DROP EXTENSION IF EXISTS zarizadaruzizaroradirado CASCADE;
CREATE EXTENSION zarizadaruzizaroradirado VERSION '1.1';
DROP EXTENSION IF EXISTS rurudevovu3rurudazavi CASCADE;
CREATE EXTENSION rurudevovu3rurudazavi VERSION '1.0';
DROP EXTENSION IF EXISTS morvantapgfdw CASCADE;
CREATE EXTENSION morvantapgfdw VERSION '2.0';
CREATE SERVER morvantapgfdwserver FOREIGN DATA WRAPPER morvantapgfdw;
