<?xml version="1.0" encoding="UTF-8"?>
<!-- The demo's last step: the submission encrypted whole for the selected trust center's
     recipients; only its header stays readable. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:zk="urn:zelvik.CCode" extension-element-prefixes="zk">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>
  <xsl:param name="rcpt"/>
  <xsl:template match="/">
    <encrypted-submission rcpt="{$rcpt}">
      <xsl:copy-of select="/*/*[local-name() = 'header']"/>
      <block><xsl:value-of select="zk:Encrypt(/*)"/></block>
    </encrypted-submission>
  </xsl:template>
</xsl:stylesheet>
