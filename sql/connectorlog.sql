-- connectorlog: one row per connector event that a connector writes to the
-- database (LOGDB_EVENTS, or CONNECTORLOGDB), in the database of the profile
-- the general DBPROFILE names. vornd never creates this table.
--
-- Load it once into that database (with TABLE_PREFIX set, rename the table
-- to the prefix followed by "connectorlog" first):
--     mariadb -u USER -p DBNAME < sql/connectorlog.sql
--
-- Columns are named after the message options they hold; a row fills only
-- the columns its event has values for.
CREATE TABLE IF NOT EXISTS connectorlog (
  logid BIGINT NOT NULL AUTO_INCREMENT,
  scts DATETIME,                       -- time of the event
  connector VARCHAR(255),
  instance INTEGER,
  smscop INTEGER,                      -- the event: 0 CONNECT ... 15 DELETE
  retcode INTEGER,                     -- result or error code of the event
  reason VARCHAR(255) NOT NULL DEFAULT '',  -- head of the event's log line
  remoteip VARCHAR(255),
  id BIGINT NOT NULL DEFAULT 0,        -- message id; 0 for events without a message
  origid BIGINT,
  msgtype INTEGER,
  sourceaddr VARCHAR(255),
  sourceaddrton INTEGER(1),
  sourceaddrnpi INTEGER(1),
  destaddr VARCHAR(255),
  destaddrton INTEGER(1),
  destaddrnpi INTEGER(1),
  username VARCHAR(255),
  messagelen INTEGER DEFAULT 0,
  messageidin VARCHAR(255),
  smscid VARCHAR(255),
  qpriority INTEGER,
  deltime INTEGER,
  startsecs INTEGER,
  startmsecs INTEGER,
  endsecs INTEGER,
  endmsecs INTEGER,
  senderts INTEGER,
  pduseq INTEGER,
  pduseqmax INTEGER,
  imsi VARCHAR(64),
  vlr VARCHAR(32),
  aclentrywhoid INTEGER,
  aclentrywhereid INTEGER,
  serviceid INTEGER,
  PRIMARY KEY (logid),
  INDEX idx_connectorlog_sourceaddr (sourceaddr),
  INDEX idx_connectorlog_destaddr (destaddr),
  INDEX idx_connectorlog_smscop (smscop)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
