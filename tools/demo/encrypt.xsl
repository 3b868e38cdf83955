<?xml version="1.0" encoding="UTF-8"?>
<!-- The demo's last step: the submission encrypted whole for the selected trust center's
     recipients; only its header stays readable. The datatransfer element names the recipients, so
     that the send step sees for which trust center the file was prepared; the invoice and biller
     elements (the keys of the duplicate check, no patient data) stay readable beside the block. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
                xmlns:zk="urn:zelvik.CCode" xmlns:zelvik="urn:zelvik:demo:datatransfer"
                extension-element-prefixes="zk">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>
  <xsl:param name="rcpt"/>
  <xsl:template match="/">
    <zelvik:datatransfer rcpt="{$rcpt}">
      <xsl:copy-of select="/*/*[local-name() = 'header']"/>
      <xsl:copy-of select="(//*[local-name() = 'invoice'])[1] | (//*[local-name() = 'biller'])[1]"/>
      <block><xsl:value-of select="zk:Encrypt(/*)"/></block>
    </zelvik:datatransfer>
  </xsl:template>
</xsl:stylesheet>
