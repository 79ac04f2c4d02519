// The precompiled standard headers of the libraries and programs are made from this file
// (qv_share_std_pch in QvHelpers.cmake).
